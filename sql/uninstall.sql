-- mailquarry: removes the extended procedure master..mailquarry and the role
-- mailquarry_users. Run it as a member of the sysadmin role. The DLL is
-- unloaded first, so that its file can be deleted from the Binn folder
-- afterwards. May be run again.

use master;
go

if exists (select 1 from sys.extended_procedures where name = N'mailquarry')
begin
  dbcc mailquarry (free) with no_infomsgs;
  exec sp_dropextendedproc 'mailquarry';
  print 'mailquarry: unloaded and dropped master..mailquarry.';
end;
go

-- A role is dropped only once it has no members; the users themselves stay.
declare @members nvarchar(max);
set @members = N'';
select @members = @members + N'exec sp_droprolemember N''mailquarry_users'', N'
                + quotename(m.name, '''') + N';'
from sys.database_role_members as r
join sys.database_principals as m on m.principal_id = r.member_principal_id
where r.role_principal_id = database_principal_id(N'mailquarry_users');
if @members <> N''
  exec sp_executesql @members;
if database_principal_id(N'mailquarry_users') is not null
begin
  drop role mailquarry_users;
  print 'mailquarry: dropped the role mailquarry_users.';
end;
go

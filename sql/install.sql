-- mailquarry: registers the extended procedure master..mailquarry.
--
-- Run it in SQL Server Management Studio (or sqlcmd -i install.sql) as a
-- member of the sysadmin role, once mailquarry.dll is in the instance's Binn
-- folder (x64\mailquarry.dll for 64-bit SQL Server, x86\mailquarry.dll for
-- 32-bit SQL Server 2014 and older). It may be run again: what is already in
-- place stays as it is.
--
-- It ends with a call of the procedure without parameters, which answers
-- with its usage text as error 20001 (level 1): that message is the proof
-- that the server loaded the DLL.

set nocount on;
set noexec off;
go

-- Stop where extended procedures cannot run: with noexec on, the batches
-- below are read but not run.
declare @refusal nvarchar(400), @edition int, @version nvarchar(128), @major int,
        @platform nvarchar(256);
set @edition = cast(serverproperty('EngineEdition') as int);
set @version = cast(serverproperty('ProductVersion') as nvarchar(128));
set @major = cast(left(@version, charindex(N'.', @version) - 1) as int);
-- sys.dm_os_host_info tells Linux from Windows on SQL Server 2017 and later.
if object_id('sys.dm_os_host_info') is not null
  exec sp_executesql N'select @platform = host_platform from sys.dm_os_host_info;',
                     N'@platform nvarchar(256) output', @platform = @platform output;
if @edition not in (1, 2, 3, 4)
  set @refusal = N'mailquarry cannot be installed here: Azure SQL Database (EngineEdition 5), '
               + N'Azure SQL Managed Instance (8) and the other cloud editions run no extended '
               + N'stored procedures. This server has EngineEdition '
               + cast(@edition as nvarchar(10)) + N'.';
else if @platform = N'Linux'
  set @refusal = N'mailquarry cannot be installed here: SQL Server on Linux runs no extended '
               + N'stored procedures. It needs SQL Server on Windows.';
else if @major < 9
  set @refusal = N'This script needs SQL Server 2005 or later. On SQL Server 2000, register the '
               + N'DLL by hand (README.txt: "By hand, and on SQL Server 2000").';
else if is_srvrolemember(N'sysadmin') <> 1
  set @refusal = N'Run this script as a member of the sysadmin role: only sysadmin may register '
               + N'an extended stored procedure.';
if @refusal is not null
begin
  raiserror(N'%s', 16, 1, @refusal);
  set noexec on;
end;
go

use master;
go

-- Register the procedure, unless it is registered already. With the DLL in
-- the Binn folder its name is enough; elsewhere give its full path.
declare @dll varchar(255), @registered nvarchar(260);
set @dll = 'mailquarry.dll';
select @registered = dll_name from sys.extended_procedures where name = N'mailquarry';
if @registered is null
begin
  exec sp_addextendedproc 'mailquarry', @dll;
  print 'mailquarry: registered master..mailquarry, ' + @dll + '.';
end
else if @registered = @dll
  print 'mailquarry: master..mailquarry is registered already, ' + @registered + '.';
else
  print 'mailquarry: master..mailquarry is registered already, with ' + @registered
      + '; left as it is (sql/uninstall.sql first, to register ' + @dll + ').';
go

-- The role whose members may call it, so that no caller needs sysadmin.
if database_principal_id(N'mailquarry_users') is null
begin
  create role mailquarry_users;
  print 'mailquarry: created the role mailquarry_users in master.';
end;
grant execute on mailquarry to mailquarry_users;
go

-- The proof: the procedure called without parameters answers with its usage
-- text, as error 20001 (level 1). Another error here (17750, "Could not load
-- the DLL") means the DLL is not where the server looks, or is the other
-- build (x86 on a 64-bit server); README.txt says more.
print 'mailquarry: the next message, Msg 20001 with the usage text, shows that the DLL loads:';
exec master..mailquarry;
go

set noexec off;
go

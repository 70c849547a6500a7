-- Microsoft 365 (Exchange Online) with OAuth2: a SQL Server Agent job whose
-- first step gets an access token and keeps it in a table, and whose second
-- step imports the new mail with it (dbo.import_new_mail,
-- sql/examples/import-new-mail.sql), every five minutes.
--
-- Microsoft 365 takes POP3 only with OAuth2. Before this: register an
-- application in Microsoft Entra ID with a certificate, give it the
-- application permission POP.AccessAsApp (Office 365 Exchange Online) and
-- access to the mailbox (in Exchange Online PowerShell: New-ServicePrincipal
-- and Add-MailboxPermission), put the certificate with its private key into
-- the store of the machine (Cert:\LocalMachine\My) where the SQL Server
-- Agent service account can read it, and install the PowerShell module
-- MSAL.PS there (Install-Module MSAL.PS).
--
-- SQL Server 2008 or later (datetime2, a PowerShell job step), with SQL
-- Server Agent (not in Express), and the version import-new-mail.sql needs.
--
-- Run it in the database that keeps the mail, after import-new-mail.sql,
-- with the values below set. The table holds live tokens: treat it like a
-- password store.

if object_id(N'dbo.mail_token', N'U') is null
  create table dbo.mail_token (mailbox varchar(320) not null primary key,
                               access_token varchar(8000) not null,
                               expires_at datetime2 not null);
go

declare @job nvarchar(128), @database nvarchar(128), @mailbox nvarchar(320), @tenant nvarchar(100),
        @client nvarchar(100), @thumbprint nvarchar(100), @token_step nvarchar(max),
        @import_step nvarchar(max);
set @job = N'mailquarry: Microsoft 365 mail';
set @database = db_name();
set @mailbox = N'alice@contoso.com';
set @tenant = N'contoso.onmicrosoft.com';
set @client = N'00000000-0000-0000-0000-000000000000';
set @thumbprint = N'0123456789ABCDEF0123456789ABCDEF01234567';

-- Step 1 (PowerShell): an app-only token for POP3, written to dbo.mail_token
-- of this database through the Agent service account's own login.
set @token_step = replace(replace(replace(replace(replace(N'$ErrorActionPreference = "Stop"
Import-Module MSAL.PS
$certificate = Get-Item "Cert:\LocalMachine\My\{thumbprint}"
$result = Get-MsalToken -TenantId "{tenant}" -ClientId "{client}" `
  -ClientCertificate $certificate -Scopes "https://outlook.office.com/.default"
$connection = New-Object System.Data.SqlClient.SqlConnection `
  "Server=$(ESCAPE_DQUOTE(SRVR));Database={database};Integrated Security=True"
$connection.Open()
$command = $connection.CreateCommand()
$command.CommandText = "delete from dbo.mail_token where mailbox = @mailbox; " +
  "insert into dbo.mail_token (mailbox, access_token, expires_at) values (@mailbox, @token, @expires);"
[void]$command.Parameters.AddWithValue("@mailbox", "{mailbox}")
[void]$command.Parameters.AddWithValue("@token", $result.AccessToken)
[void]$command.Parameters.AddWithValue("@expires", $result.ExpiresOn.UtcDateTime)
[void]$command.ExecuteNonQuery()
$connection.Close()',
  N'{thumbprint}', @thumbprint), N'{tenant}', @tenant), N'{client}', @client),
  N'{database}', @database), N'{mailbox}', @mailbox);

-- Step 2 (T-SQL): the token into a varchar(8000) variable, as parameter 3.
set @import_step = replace(N'declare @token varchar(8000);
select @token = access_token from dbo.mail_token
where mailbox = ''{mailbox}'' and expires_at > sysutcdatetime();
if @token is null
  raiserror(''No valid access token for {mailbox}: see the first step.'', 16, 1);
else
  exec dbo.import_new_mail ''pop3s://outlook.office365.com?auth=xoauth2'', ''{mailbox}'', @token;',
  N'{mailbox}', @mailbox);

if exists (select 1 from msdb.dbo.sysjobs where name = @job)
  exec msdb.dbo.sp_delete_job @job_name = @job;
exec msdb.dbo.sp_add_job @job_name = @job,
  @description = N'Gets an OAuth2 token and imports new Microsoft 365 mail with master..mailquarry.';
exec msdb.dbo.sp_add_jobstep @job_name = @job, @step_name = N'get a token',
  @subsystem = N'PowerShell', @command = @token_step, @on_success_action = 3;
exec msdb.dbo.sp_add_jobstep @job_name = @job, @step_name = N'import new mail',
  @subsystem = N'TSQL', @database_name = @database, @command = @import_step;
exec msdb.dbo.sp_add_schedule @schedule_name = @job, @freq_type = 4, @freq_interval = 1,
  @freq_subday_type = 4, @freq_subday_interval = 5;
exec msdb.dbo.sp_attach_schedule @job_name = @job, @schedule_name = @job;
exec msdb.dbo.sp_add_jobserver @job_name = @job;
go

-- Once the first step has run (start the job), try the token by hand:
declare @token varchar(8000);
select @token = access_token from dbo.mail_token where mailbox = 'alice@contoso.com';
exec master..mailquarry 'pop3s://outlook.office365.com?auth=xoauth2', 'alice@contoso.com', @token, 'LIST', 0;

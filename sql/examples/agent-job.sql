-- A SQL Server Agent job that runs dbo.import_new_mail
-- (sql/examples/import-new-mail.sql) every five minutes.
--
-- SQL Server 2005 or later, with SQL Server Agent (not in Express).
--
-- Set the values below and run it as a member of sysadmin; run again, it
-- replaces the job. The step holds the mailbox's password: msdb shows it to
-- sysadmins and the job's owner. The job fails, with mailquarry's reason in
-- its history, when the mailbox cannot be read.

declare @job nvarchar(128), @database nvarchar(128), @step nvarchar(max);
set @job = N'mailquarry: import new mail';
set @database = N'MailDb';
set @step = N'exec dbo.import_new_mail ''mail.example.com'', ''alice'', ''secret'';';

if exists (select 1 from msdb.dbo.sysjobs where name = @job)
  exec msdb.dbo.sp_delete_job @job_name = @job;
exec msdb.dbo.sp_add_job @job_name = @job,
  @description = N'Imports new mail with master..mailquarry every five minutes.';
exec msdb.dbo.sp_add_jobstep @job_name = @job, @step_name = N'import new mail',
  @subsystem = N'TSQL', @database_name = @database, @command = @step;
-- Every day, every 5 minutes (freq_subday_type 4: minutes).
exec msdb.dbo.sp_add_schedule @schedule_name = @job, @freq_type = 4, @freq_interval = 1,
  @freq_subday_type = 4, @freq_subday_interval = 5;
exec msdb.dbo.sp_attach_schedule @job_name = @job, @schedule_name = @job;
exec msdb.dbo.sp_add_jobserver @job_name = @job;

-- A SQL Server Agent job that keeps a table of the messages in one IMAP
-- folder by their envelope (date, sender, recipients, cc, subject and
-- message id, decoded into Unicode), every five minutes. Each row is keyed
-- on the folder and the message's uid, UIDVALIDITY:UID, which names one
-- message of the folder for good. Only the header blocks are fetched
-- (BODY.PEEK[HEADER]): nothing is marked as read, and the mail stays in
-- the folder.
--
-- SQL Server 2016 SP1 or later (create or alter), with SQL Server Agent
-- (not in Express). Before 2016 SP1, replace "create or alter procedure"
-- with "create procedure", after "drop procedure" when it exists; before
-- 2012, also convert(datetimeoffset(0), nullif(e.sent, ''), 127) for
-- try_convert; datetimeoffset needs 2008.
--
-- Set the values of the job at the end and run it as a member of sysadmin,
-- in the database that keeps the mail (not in master); run again, it
-- replaces the job. It makes the table dbo.folder_envelope, the procedure
-- dbo.import_folder_envelopes and the job. The job step holds the
-- mailbox's password: msdb shows it to sysadmins and the job's owner. The
-- job fails, with mailquarry's reason in its history, when the folder
-- cannot be read.
--
-- Parameter 1 names the folder as the server spells it, percent-encoded
-- where it holds blanks (imaps://imap.example.com/Sent%20Items), with the
-- server's hierarchy delimiter (imaps://imap.example.com/Archive/2024).
-- Should the server ever renumber the folder (a new UIDVALIDITY, after a
-- rebuild), its messages come again under new uids.

if object_id(N'dbo.folder_envelope', N'U') is null
  create table dbo.folder_envelope (
    folder varchar(511) collate Latin1_General_BIN2 not null,
    uid varchar(70) collate Latin1_General_BIN2 not null,
    sent datetimeoffset(0) null,
    sender nvarchar(4000) not null,
    sender_address varchar(320) not null,
    recipients nvarchar(4000) not null,
    cc nvarchar(4000) not null,
    subject nvarchar(4000) not null,
    message_id varchar(998) not null,
    imported datetime2 not null default sysdatetime(),
    primary key (folder, uid));
go

create or alter procedure dbo.import_folder_envelopes
  @server varchar(511), @user varchar(511), @secret varchar(8000)
as
begin
  set nocount on;
  -- On IMAP, id is the message's UID (NULL beyond an int), and uid is
  -- UIDVALIDITY:UID.
  declare @envelopes table (id int null,
                            uid varchar(70) collate Latin1_General_BIN2 not null,
                            sent varchar(25) not null, sender nvarchar(4000) not null,
                            sender_address varchar(320) not null,
                            recipients nvarchar(4000) not null, cc nvarchar(4000) not null,
                            subject nvarchar(4000) not null, message_id varchar(998) not null);
  declare @rc int, @imported int, @folder varchar(511);
  -- The folder's key: parameter 1 without its options (auth=, timeout=),
  -- which may change while the folder stays the same.
  set @folder = left(@server, charindex('?', @server + '?') - 1);

  insert into @envelopes (id, uid, sent, sender, sender_address, recipients, cc, subject,
                          message_id)
  exec @rc = master..mailquarry @server, @user, @secret, 'ENVELOPE', 0;
  if @rc <> 0
  begin
    raiserror('mailquarry could not read the folder (see the message above).', 16, 1);
    return 1;
  end;

  -- The new ones. sent is ISO 8601 with the sender's offset, or empty when
  -- the message has no date that reads.
  insert into dbo.folder_envelope (folder, uid, sent, sender, sender_address, recipients, cc,
                                   subject, message_id)
  select @folder, e.uid, try_convert(datetimeoffset(0), nullif(e.sent, '')), e.sender,
         e.sender_address, e.recipients, e.cc, e.subject, e.message_id
  from @envelopes as e
  where not exists (select 1 from dbo.folder_envelope as m
                    where m.folder = @folder and m.uid = e.uid);
  set @imported = @@rowcount;
  print 'mailquarry: ' + cast(@imported as varchar(10)) + ' new envelopes imported from '
        + @folder + '.';
  return 0;
end;
go

-- Try it once, and see what came.
exec dbo.import_folder_envelopes 'imaps://imap.example.com/Invoices', 'alice@example.com',
  'app-password';
select top (20) sent, sender, subject from dbo.folder_envelope order by sent desc;
go

-- The job: every five minutes, in this database.
declare @job nvarchar(128), @database nvarchar(128), @step nvarchar(max);
set @job = N'mailquarry: import the Invoices folder';
set @database = db_name();
set @step = N'exec dbo.import_folder_envelopes ''imaps://imap.example.com/Invoices'', '
          + N'''alice@example.com'', ''app-password'';';

if exists (select 1 from msdb.dbo.sysjobs where name = @job)
  exec msdb.dbo.sp_delete_job @job_name = @job;
exec msdb.dbo.sp_add_job @job_name = @job,
  @description = N'Imports the envelopes of an IMAP folder with master..mailquarry every five minutes.';
exec msdb.dbo.sp_add_jobstep @job_name = @job, @step_name = N'import the folder',
  @subsystem = N'TSQL', @database_name = @database, @command = @step;
-- Every day, every 5 minutes (freq_subday_type 4: minutes).
exec msdb.dbo.sp_add_schedule @schedule_name = @job, @freq_type = 4, @freq_interval = 1,
  @freq_subday_type = 4, @freq_subday_interval = 5;
exec msdb.dbo.sp_attach_schedule @job_name = @job, @schedule_name = @job;
exec msdb.dbo.sp_add_jobserver @job_name = @job;

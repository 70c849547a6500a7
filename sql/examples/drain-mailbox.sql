-- Drains a large mailbox in batches, from a SQL Server Agent job: each run
-- reads and deletes messages for at most a minute (timeout=60 in parameter
-- 1), keeps every message it got whole, and leaves the rest on the server
-- for the next run. A mailbox of 50,000 messages is emptied over a number of
-- runs, and no run holds a database worker for longer than about a minute.
--
-- Run it in the database that keeps the mail (not in master), on SQL Server
-- 2017 or later (string_agg), as a member of sysadmin (for the job); set the
-- job's values at the end first. It makes the tables dbo.drained_parts and
-- dbo.drained_mail, the procedure dbo.drain_mailbox and the job; run again,
-- it replaces the job. The step holds the mailbox's password: msdb shows it
-- to sysadmins and the job's owner.
--
-- READ_WHOLE_DEL deletes a message only once all its parts reached the
-- table; its parts stay there until the message is kept whole in
-- dbo.drained_mail, keyed on its unique id (a server that gives no unique
-- ids, whose uid is empty, cannot be drained this way). A message whose
-- answer broke off was not deleted: its parts are dropped, and the next run
-- reads it again. A run that is cancelled (the job stopped, the session
-- killed) keeps nothing of that call and deletes nothing.

if object_id(N'dbo.drained_parts', N'U') is null
  create table dbo.drained_parts (id int not null,
                                  uid varchar(70) collate Latin1_General_BIN2 not null,
                                  part int not null, last int not null,
                                  message varchar(8000) null);
if object_id(N'dbo.drained_mail', N'U') is null
  create table dbo.drained_mail (uid varchar(70) collate Latin1_General_BIN2 not null primary key,
                                 message varchar(max) not null,
                                 drained datetime2 not null default sysdatetime());
go

create or alter procedure dbo.drain_mailbox
  @server varchar(511), @user varchar(511), @secret varchar(8000)
as
begin
  set nocount on;
  declare @rc int, @kept int;

  -- The parts of messages whose answer broke off in an earlier run: those
  -- messages were not deleted, and come again whole.
  delete from dbo.drained_parts
  where uid not in (select uid from dbo.drained_parts where last = 1);

  -- One batch: the parts go straight into a table, so that what a run got
  -- is kept by the statement that got it. @server holds the time budget,
  -- such as 'pop3s://mail.example.com?timeout=60'.
  insert into dbo.drained_parts (id, uid, part, last, message)
  exec @rc = master..mailquarry @server, @user, @secret, 'READ_WHOLE_DEL', 0;

  -- Every message that is here whole, once (a message that came twice, as
  -- when the server did not carry out a deletion, is kept once).
  insert into dbo.drained_mail (uid, message)
  select d.uid, string_agg(cast(d.message as varchar(max)), '') within group (order by d.part)
  from (select distinct uid, part, message from dbo.drained_parts) as d
  where d.uid in (select uid from dbo.drained_parts where last = 1)
    and not exists (select 1 from dbo.drained_mail as m where m.uid = d.uid)
  group by d.uid;
  set @kept = @@rowcount;
  delete from dbo.drained_parts
  where uid in (select uid from dbo.drained_mail);

  print 'mailquarry: ' + cast(@kept as varchar(10)) + ' messages drained.';
  if @rc <> 0
  begin
    raiserror('mailquarry could not drain the mailbox (see the message above).', 16, 1);
    return 1;
  end;
  return 0;
end;
go

-- The job: every five minutes, one batch of at most a minute (and the 5 s
-- that ending a batch may take). Stopping the job ends a run within half a
-- second.
declare @job nvarchar(128), @database nvarchar(128), @step nvarchar(max);
set @job = N'mailquarry: drain the mailbox';
set @database = N'MailDb';
set @step = N'exec dbo.drain_mailbox ''pop3s://mail.example.com?timeout=60'', ''alice'', ''secret'';';

if exists (select 1 from msdb.dbo.sysjobs where name = @job)
  exec msdb.dbo.sp_delete_job @job_name = @job;
exec msdb.dbo.sp_add_job @job_name = @job,
  @description = N'Drains a mailbox with master..mailquarry, a minute at a time.';
exec msdb.dbo.sp_add_jobstep @job_name = @job, @step_name = N'drain the mailbox',
  @subsystem = N'TSQL', @database_name = @database, @command = @step;
-- Every day, every 5 minutes (freq_subday_type 4: minutes).
exec msdb.dbo.sp_add_schedule @schedule_name = @job, @freq_type = 4, @freq_interval = 1,
  @freq_subday_type = 4, @freq_subday_interval = 5;
exec msdb.dbo.sp_attach_schedule @job_name = @job, @schedule_name = @job;
exec msdb.dbo.sp_add_jobserver @job_name = @job;

-- Drains a large mailbox in batches, from a SQL Server Agent job, and never
-- deletes a message that a committed table does not hold. Each run has two
-- phases:
--
--   1. Read: READ_WHOLE 0 reads messages whole for at most a minute
--      (timeout=60 in parameter 1) and deletes nothing. Every message that
--      came whole is kept in dbo.drained_mail, keyed on its unique id, and
--      that insert is committed.
--   2. Delete: each message of this run that dbo.drained_mail holds, with
--      the same bytes, is deleted with a guarded DEL (DEL n with uid=),
--      which deletes message n only when its unique id is still the one
--      kept; from the highest number down, since a deletion renumbers only
--      the messages after it. This phase too stops after about a minute.
--
-- SQL Server 2017 or later (string_agg), with SQL Server Agent (not in
-- Express). For 2016 SP1, put each message's parts together with a cursor and
-- .WRITE instead, as import-attachments.sql does with a file's rows; before
-- 2016 SP1, also replace "create or alter procedure" with "create procedure",
-- after "drop procedure" when it exists; before 2008, also datetime for
-- datetime2 and getdate() for sysdatetime().
--
-- Run it in the database that keeps the mail (not in master), as a member
-- of sysadmin (for the job);
-- set the job's values at the end first. It makes the tables
-- dbo.drained_parts and dbo.drained_mail, the procedure dbo.drain_mailbox
-- and the job; run again, it replaces the job. The step holds the mailbox's
-- password: msdb shows it to sysadmins and the job's owner.
--
-- What stays on the server, and why (each run prints how many):
--   - a message without a valid unique id (a server that breaks RFC 1939's
--     rule for ids, or refuses UIDL n): it cannot be told from the others,
--     so it is neither kept nor deleted;
--   - two messages of one run that have one id and different bytes: neither
--     can be told from the other, so neither is kept or deleted;
--   - a message whose id was kept before with other bytes (a server that
--     gave an id again): it is not kept over the first, nor deleted;
--   - a message whose answer broke off, or that the minute did not reach:
--     the next run reads it;
--   - a kept message whose number named another message by the time of its
--     DEL (another client deleted mail in between): the next run deletes it.
--
-- A run that is cancelled, or whose batch times out, in phase 1 keeps
-- nothing and deletes nothing. In phase 2 it loses nothing: every message
-- it may have deleted was committed to dbo.drained_mail before its DEL.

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
  -- Each message of this run that came whole under a valid unique id.
  declare @whole table (id int not null primary key,
                        uid varchar(70) collate Latin1_General_BIN2 not null,
                        message varchar(max) not null);
  declare @rc int, @kept int, @asked int, @unknown int, @clashing int, @given_again int;
  declare @id int, @uid varchar(70), @guarded varchar(511), @began datetime2;

  -- Phase 2 deletes only what phase 1 committed: inside a transaction of
  -- the caller's, a rollback could take the kept rows back after their
  -- messages were deleted.
  if @@trancount > 0
  begin
    raiserror('dbo.drain_mailbox must not run inside a transaction: it deletes mail.', 16, 1);
    return 1;
  end;

  -- Phase 1. The parts of this run only: those an earlier run left behind
  -- belong to messages it did not delete, which come again.
  delete from dbo.drained_parts;
  insert into dbo.drained_parts (id, uid, part, last, message)
  exec @rc = master..mailquarry @server, @user, @secret, 'READ_WHOLE', 0;

  insert into @whole (id, uid, message)
  select p.id, p.uid,
         string_agg(cast(p.message as varchar(max)), '') within group (order by p.part)
  from dbo.drained_parts as p
  where p.uid <> ''
    and exists (select 1 from dbo.drained_parts as l where l.id = p.id and l.last = 1)
  group by p.id, p.uid;
  set @unknown = (select count(distinct id) from dbo.drained_parts where uid = '');

  -- One id for different messages: none of them is kept or deleted.
  delete from @whole
  where uid in (select uid from @whole group by uid
                having min(message) <> max(message)
                    or min(datalength(message)) <> max(datalength(message)));
  set @clashing = @@rowcount;

  -- Each new message once (copies of one message share their id).
  insert into dbo.drained_mail (uid, message)
  select w.uid, w.message from @whole as w
  where w.id in (select min(id) from @whole group by uid)
    and not exists (select 1 from dbo.drained_mail as m where m.uid = w.uid);
  set @kept = @@rowcount;

  -- A message whose id was kept before with other bytes stays.
  delete from @whole
  where id not in (select w.id from @whole as w
                   join dbo.drained_mail as m
                     on m.uid = w.uid and m.message = w.message
                        and datalength(m.message) = datalength(w.message));
  set @given_again = @@rowcount;

  -- Phase 2, for about a minute. Parameter 1 as a server form that takes
  -- options: host and host:port are pop3://host[:port] (clear text).
  if charindex('://', @server) = 0 set @server = 'pop3://' + @server;
  set @asked = 0;
  set @began = sysdatetime();
  declare kept cursor local fast_forward for
    select id, uid from @whole order by id desc;
  open kept;
  fetch next from kept into @id, @uid;
  while @@fetch_status = 0 and @rc = 0 and datediff(second, @began, sysdatetime()) < 60
  begin
    -- uid= is percent-decoded: % and & go as %25 and %26.
    set @guarded = @server + case when charindex('?', @server) = 0 then '?' else '&' end
                   + 'uid=' + replace(replace(@uid, '%', '%25'), '&', '%26');
    exec @rc = master..mailquarry @guarded, @user, @secret, 'DEL', @id;
    if @rc = 0 set @asked = @asked + 1;
    fetch next from kept into @id, @uid;
  end;
  close kept;
  deallocate kept;
  delete from dbo.drained_parts;

  -- A DEL whose number named another message by then deleted nothing, and
  -- its note above says so: the next run deletes that message.
  print 'mailquarry: ' + cast(@kept as varchar(10)) + ' messages kept; guarded deletions of '
        + cast(@asked as varchar(10)) + ' kept messages.';
  if @unknown + @clashing + @given_again > 0
    print 'mailquarry: left on the server: ' + cast(@unknown as varchar(10))
          + ' without a valid unique id, ' + cast(@clashing as varchar(10))
          + ' sharing an id with different bytes, ' + cast(@given_again as varchar(10))
          + ' under an id kept before for other bytes.';
  if @rc <> 0
  begin
    raiserror('mailquarry could not drain the mailbox (see the message above).', 16, 1);
    return 1;
  end;
  return 0;
end;
go

-- The job: every five minutes, one run of at most about two minutes (a
-- minute of reading, the 5 s that ending it may take, a minute of
-- deleting). Stopping the job ends a call within half a second.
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

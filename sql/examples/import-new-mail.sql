-- Imports the messages of a mailbox that are not imported yet, whole and
-- keyed on their unique id (UIDL); the mail stays on the server.
--
-- SQL Server 2017 or later (string_agg). For 2016 SP1, put the parts of a
-- message together with a cursor and .WRITE instead, as
-- import-attachments.sql does with a file's rows; before 2016 SP1, also
-- replace "create or alter procedure" with "create procedure", after "drop
-- procedure" when it exists; before 2008, also datetime for datetime2 and
-- getdate() for sysdatetime().
--
-- Run it in the database that keeps the mail (not in master). It makes the
-- table dbo.mail and the procedure dbo.import_new_mail; whoever runs the
-- procedure needs EXECUTE on master..mailquarry (the role mailquarry_users
-- of sql/install.sql). An Agent job that runs it every five minutes:
-- sql/examples/agent-job.sql.

if object_id(N'dbo.mail', N'U') is null
  create table dbo.mail (uid varchar(70) collate Latin1_General_BIN2 not null primary key,
                         message varchar(max) not null,
                         imported datetime2 not null default sysdatetime());
go

create or alter procedure dbo.import_new_mail
  @server varchar(511), @user varchar(511), @secret varchar(8000)
as
begin
  set nocount on;
  -- Unique ids are compared byte for byte: two may differ in case only.
  declare @ids table (id int not null, uid varchar(70) collate Latin1_General_BIN2 not null);
  declare @parts table (id int, uid varchar(70) collate Latin1_General_BIN2, part int, last int,
                        message varchar(8000));
  declare @id int, @uid varchar(70), @rc int, @imported int;
  set @imported = 0;

  -- The unique ids of every message in the mailbox, in one request.
  insert into @ids (id, uid)
  exec @rc = master..mailquarry @server, @user, @secret, 'UIDL', 0;
  if @rc <> 0
  begin
    raiserror('mailquarry could not list the mailbox (see the message above).', 16, 1);
    return 1;
  end;

  -- Then each message whose id is new, in parts of up to 8000 bytes.
  declare new_mail cursor local fast_forward for
    select i.id, i.uid from @ids as i
    where not exists (select 1 from dbo.mail as m where m.uid = i.uid)
    order by i.id;
  open new_mail;
  fetch next from new_mail into @id, @uid;
  while @@fetch_status = 0 and @rc = 0
  begin
    delete from @parts;
    insert into @parts (id, uid, part, last, message)
    exec @rc = master..mailquarry @server, @user, @secret, 'READ_WHOLE', @id;
    -- A message counts only once its last part is there, and only under the
    -- uid listed for its number: numbers shift when another client deletes
    -- mail between the two calls (the next run fetches what was skipped).
    if exists (select 1 from @parts where last = 1)
       and not exists (select 1 from @parts where uid <> @uid)
    begin
      insert into dbo.mail (uid, message)
      select @uid, string_agg(cast(message as varchar(max)), '') within group (order by part)
      from @parts;
      set @imported = @imported + 1;
    end;
    fetch next from new_mail into @id, @uid;
  end;
  close new_mail;
  deallocate new_mail;
  print 'mailquarry: ' + cast(@imported as varchar(10)) + ' new messages imported.';
  if @rc <> 0
  begin
    raiserror('mailquarry could not read a message (see the message above).', 16, 1);
    return 1;
  end;
  return 0;
end;
go

-- Try it (a server that refuses UIDL gives no ids: use READ_WHOLE_DEL there).
exec dbo.import_new_mail 'mail.example.com', 'alice', 'secret';

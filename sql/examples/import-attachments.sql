-- Saves the attachments of the messages in a mailbox that are not read yet,
-- decoded and byte for byte, keyed on the message's unique id (UIDL) and the
-- section of the file in the message. The mail stays on the server.
--
-- A message without a valid unique id (a server that breaks RFC 1939's rule
-- for ids) is not in the listing, so it is never read: nothing could tell
-- it from the others on the next run.
--
-- SQL Server 2016 SP1 or later (create or alter). Before that, replace
-- "create or alter procedure" with "create procedure", after "drop procedure"
-- when it exists; before 2008, also datetime for datetime2 and getdate() for
-- sysdatetime().
--
-- Run it in the database that keeps the files (not in master). It makes the
-- tables dbo.mail_attachment (the files) and dbo.mail_attachment_read (the
-- messages read, with or without files) and the procedure
-- dbo.import_attachments; whoever runs the procedure needs EXECUTE on
-- master..mailquarry (the role mailquarry_users of sql/install.sql).

if object_id(N'dbo.mail_attachment', N'U') is null
  create table dbo.mail_attachment (
    uid varchar(70) collate Latin1_General_BIN2 not null,
    section varchar(255) not null,
    filename nvarchar(255) not null,
    content_type varchar(255) not null,
    data varbinary(max) not null,
    imported datetime2 not null default sysdatetime(),
    primary key (uid, section));
if object_id(N'dbo.mail_attachment_read', N'U') is null
  create table dbo.mail_attachment_read (
    uid varchar(70) collate Latin1_General_BIN2 not null primary key,
    imported datetime2 not null default sysdatetime());
go

create or alter procedure dbo.import_attachments
  @server varchar(511), @user varchar(511), @secret varchar(8000)
as
begin
  set nocount on;
  -- Unique ids are compared byte for byte: two may differ in case only.
  declare @ids table (id int not null, uid varchar(70) collate Latin1_General_BIN2 not null);
  declare @files table (id int not null, uid varchar(70) collate Latin1_General_BIN2 not null,
                        section varchar(255) not null, filename nvarchar(255) not null,
                        content_type varchar(255) not null, part int not null, last int not null,
                        data varbinary(8000) not null);
  declare @check table (id int not null, uid varchar(70) collate Latin1_General_BIN2 not null);
  declare @id int, @uid varchar(70), @section varchar(255), @part int, @data varbinary(8000);
  declare @rc int, @saved int, @confirmed int;
  set @saved = 0;

  -- The unique ids of every message in the mailbox, in one request.
  insert into @ids (id, uid)
  exec @rc = master..mailquarry @server, @user, @secret, 'UIDL', 0;
  if @rc <> 0
  begin
    raiserror('mailquarry could not list the mailbox (see the message above).', 16, 1);
    return 1;
  end;

  -- Then the attachments of each message not read yet, in rows of up to
  -- 8000 bytes.
  declare new_mail cursor local fast_forward for
    select i.id, i.uid from @ids as i
    where not exists (select 1 from dbo.mail_attachment_read as r where r.uid = i.uid)
    order by i.id;
  open new_mail;
  fetch next from new_mail into @id, @uid;
  while @@fetch_status = 0 and @rc = 0
  begin
    delete from @files;
    insert into @files (id, uid, section, filename, content_type, part, last, data)
    exec @rc = master..mailquarry @server, @user, @secret, 'ATTACHMENTS', @id;
    -- A message counts only when it is the one listed for its number
    -- (numbers shift when another client deletes mail between the calls;
    -- the next run reads what was skipped) and every file it gave has its
    -- last row. Its rows carry its uid. A message without files gives no
    -- rows, so its number is asked again: a message's number only ever
    -- falls, so one that names it both in the listing and after the read
    -- named it at the read too.
    set @confirmed = 0;
    if @rc = 0 and exists (select 1 from @files)
      set @confirmed = case when not exists (select 1 from @files where uid <> @uid)
                            then 1 else 0 end;
    else if @rc = 0
    begin
      delete from @check;
      insert into @check (id, uid)
      exec @rc = master..mailquarry @server, @user, @secret, 'UIDL', @id;
      set @confirmed = case when exists (select 1 from @check where uid = @uid)
                            then 1 else 0 end;
    end;
    -- A message whose answer broke off before its first file gives no rows
    -- either, and is confirmed like one without files; the note of the
    -- broken conversation says so, and deleting its uid from
    -- dbo.mail_attachment_read reads it again.
    if @confirmed = 1
       and not exists (select 1 from @files as f
                       where not exists (select 1 from @files as l
                                         where l.section = f.section and l.last = 1))
    begin
      begin transaction;
      insert into dbo.mail_attachment (uid, section, filename, content_type, data)
      select uid, section, filename, content_type, data from @files where part = 1;
      set @saved = @saved + @@rowcount;
      -- The further rows of each file, appended in order without rewriting
      -- what is there.
      declare more cursor local fast_forward for
        select section, part, data from @files where part > 1 order by section, part;
      open more;
      fetch next from more into @section, @part, @data;
      while @@fetch_status = 0
      begin
        update dbo.mail_attachment set data.write(@data, null, 0)
        where uid = @uid and section = @section;
        fetch next from more into @section, @part, @data;
      end;
      close more;
      deallocate more;
      insert into dbo.mail_attachment_read (uid) values (@uid);
      commit;
    end;
    fetch next from new_mail into @id, @uid;
  end;
  close new_mail;
  deallocate new_mail;
  print 'mailquarry: ' + cast(@saved as varchar(10)) + ' new attachments saved.';
  if @rc <> 0
  begin
    raiserror('mailquarry could not read a message (see the message above).', 16, 1);
    return 1;
  end;
  return 0;
end;
go

-- Try it, and see the files that came.
exec dbo.import_attachments 'mail.example.com', 'alice', 'secret';
select top (20) uid, section, filename, content_type, datalength(data) as bytes
from dbo.mail_attachment order by imported desc;

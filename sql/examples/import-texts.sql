-- Keeps the text of each message in a mailbox, decoded into Unicode, keyed
-- on its unique id (UIDL) and the section of the text in the message: a
-- row of dbo.mail_text for each text body (text/plain and text/html; a
-- message in multipart/alternative has both). The mail stays on the server.
--
-- SQL Server 2017 or later (string_agg). For 2016 SP1, put the rows of a text
-- together with a cursor and .WRITE instead, as import-attachments.sql does
-- with a file's rows; before 2016 SP1, also replace "create or alter
-- procedure" with "create procedure", after "drop procedure" when it exists;
-- before 2008, also datetime for datetime2 and getdate() for sysdatetime().
--
-- Run it in the database that keeps the mail (not in master). It makes the
-- table dbo.mail_text and the procedure dbo.import_texts; whoever runs the procedure needs EXECUTE on
-- master..mailquarry (the role mailquarry_users of sql/install.sql).

if object_id(N'dbo.mail_text', N'U') is null
  create table dbo.mail_text (
    uid varchar(70) collate Latin1_General_BIN2 not null,
    section varchar(255) not null,
    content_type varchar(255) not null,
    text nvarchar(max) not null,
    imported datetime2 not null default sysdatetime(),
    primary key (uid, section));
go

create or alter procedure dbo.import_texts
  @server varchar(511), @user varchar(511), @secret varchar(8000)
as
begin
  set nocount on;
  -- Unique ids are compared byte for byte: two may differ in case only.
  declare @ids table (id int not null, uid varchar(70) collate Latin1_General_BIN2 not null);
  declare @texts table (id int not null, uid varchar(70) collate Latin1_General_BIN2 not null,
                        section varchar(255) not null, content_type varchar(255) not null,
                        part int not null, last int not null, text nvarchar(4000) not null);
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

  -- Then the texts of each message whose id is new, in rows of up to 4000
  -- characters.
  declare new_mail cursor local fast_forward for
    select i.id, i.uid from @ids as i
    where not exists (select 1 from dbo.mail_text as m where m.uid = i.uid)
    order by i.id;
  open new_mail;
  fetch next from new_mail into @id, @uid;
  while @@fetch_status = 0 and @rc = 0
  begin
    delete from @texts;
    insert into @texts (id, uid, section, content_type, part, last, text)
    exec @rc = master..mailquarry @server, @user, @secret, 'READ_TEXT', @id;
    -- A message counts only once every text it gave has its last row, and
    -- only under the uid listed for its number: numbers shift when another
    -- client deletes mail between the two calls. The next run reads what was
    -- skipped, and a message without a text body each time.
    if not exists (select 1 from @texts where uid <> @uid)
       and not exists (select 1 from @texts as t
                       where not exists (select 1 from @texts as l
                                         where l.section = t.section and l.last = 1))
    begin
      insert into dbo.mail_text (uid, section, content_type, text)
      select t.uid, t.section, t.content_type,
             string_agg(cast(t.text as nvarchar(max)), '') within group (order by t.part)
      from @texts as t
      group by t.uid, t.section, t.content_type;
      set @imported = @imported + @@rowcount;
    end;
    fetch next from new_mail into @id, @uid;
  end;
  close new_mail;
  deallocate new_mail;
  print 'mailquarry: ' + cast(@imported as varchar(10)) + ' new texts imported.';
  if @rc <> 0
  begin
    raiserror('mailquarry could not read a message (see the message above).', 16, 1);
    return 1;
  end;
  return 0;
end;
go

-- Try it, and see the plain texts that came.
exec dbo.import_texts 'mail.example.com', 'alice', 'secret';
select top (20) uid, section, text from dbo.mail_text where content_type = 'text/plain'
order by imported desc;

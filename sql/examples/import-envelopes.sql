-- Keeps a table of the messages in a mailbox by their envelope: date,
-- sender, recipients, cc, subject and message id, decoded into Unicode,
-- keyed on the unique id (UIDL). Only the header blocks are read (TOP n 0),
-- no body, and the mail stays on the server.
--
-- SQL Server 2016 SP1 or later (create or alter). Before that, replace
-- "create or alter procedure" with "create procedure", after "drop procedure"
-- when it exists; before 2012, also convert(datetimeoffset(0), nullif(e.sent,
-- ''), 127) for try_convert (sent is empty or a date that converts);
-- datetimeoffset needs 2008.
--
-- Run it in the database that keeps the mail (not in master). It makes the
-- table dbo.mail_envelope and the procedure dbo.import_envelopes; whoever
-- runs the procedure needs EXECUTE on master..mailquarry (the role
-- mailquarry_users of sql/install.sql).

if object_id(N'dbo.mail_envelope', N'U') is null
  create table dbo.mail_envelope (
    uid varchar(70) collate Latin1_General_BIN2 not null primary key,
    sent datetimeoffset(0) null,
    sender nvarchar(4000) not null,
    sender_address varchar(320) not null,
    recipients nvarchar(4000) not null,
    cc nvarchar(4000) not null,
    subject nvarchar(4000) not null,
    message_id varchar(998) not null,
    imported datetime2 not null default sysdatetime());
go

create or alter procedure dbo.import_envelopes
  @server varchar(511), @user varchar(511), @secret varchar(8000)
as
begin
  set nocount on;
  -- Unique ids are compared byte for byte: two may differ in case only.
  declare @envelopes table (id int not null,
                            uid varchar(70) collate Latin1_General_BIN2 not null,
                            sent varchar(25) not null, sender nvarchar(4000) not null,
                            sender_address varchar(320) not null,
                            recipients nvarchar(4000) not null, cc nvarchar(4000) not null,
                            subject nvarchar(4000) not null, message_id varchar(998) not null);
  declare @rc int, @imported int;

  insert into @envelopes (id, uid, sent, sender, sender_address, recipients, cc, subject,
                          message_id)
  exec @rc = master..mailquarry @server, @user, @secret, 'ENVELOPE', 0;
  if @rc <> 0
  begin
    raiserror('mailquarry could not read the mailbox (see the message above).', 16, 1);
    return 1;
  end;

  -- The new ones. sent is ISO 8601 with the sender's offset (which SQL
  -- Server converts to datetimeoffset whatever its language), or empty when
  -- the message has no date that reads; a message without a unique id (a
  -- server that refuses UIDL) cannot be told from the others and is left.
  insert into dbo.mail_envelope (uid, sent, sender, sender_address, recipients, cc, subject,
                                 message_id)
  select e.uid, try_convert(datetimeoffset(0), nullif(e.sent, '')), e.sender,
         e.sender_address, e.recipients, e.cc, e.subject, e.message_id
  from @envelopes as e
  where e.uid <> '' and not exists (select 1 from dbo.mail_envelope as m where m.uid = e.uid);
  set @imported = @@rowcount;
  print 'mailquarry: ' + cast(@imported as varchar(10)) + ' new envelopes imported.';
  return 0;
end;
go

-- Try it, and see what came.
exec dbo.import_envelopes 'mail.example.com', 'alice', 'secret';
select top (20) sent, sender, subject from dbo.mail_envelope order by sent desc;

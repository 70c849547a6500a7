#!/usr/bin/env python3
"""The POP3 client a Python user would write: poplib, one request per message.

    poplib_client.py HOST USER PASSWORD retr|top|list|envelope|attachments COUNT

Logs in, asks RETR n, TOP n 0 or LIST n for n = 1..COUNT on one connection,
sends QUIT and prints the number of messages and of bytes it received, so the
benchmark can check that it read everything. `envelope` does what ENVELOPE
does, the way Python's documentation shows it: the unique-id listing once
(UIDL), then TOP n 0 for each message, the header block read by BytesHeaderParser(policy=default), and the unique id,
date (ISO 8601), sender, sender address, recipients, cc, subject and message
id taken from it. `attachments` does what ATTACHMENTS does: RETR n, the
message read by BytesParser(policy=default) and every attachment (a leaf
that is not a text/plain or text/html body without a file name) decoded;
it counts the decoded bytes instead of the received ones.
"""
import poplib
import sys
from email import policy
from email.parser import BytesHeaderParser, BytesParser


def envelope(parser, uid, lines):
    headers = parser.parsebytes(b"\r\n".join(lines) + b"\r\n\r\n")
    date = headers["date"]
    sender = headers["from"]
    address = sender.addresses[0].addr_spec if sender is not None and sender.addresses else ""
    return (uid, date.datetime.isoformat() if date is not None and date.datetime else "",
            str(sender or ""), address, str(headers["to"] or ""), str(headers["cc"] or ""),
            str(headers["subject"] or ""), str(headers["message-id"] or "").strip())


def attachment_bytes(parser, lines):
    message = parser.parsebytes(b"\r\n".join(lines) + b"\r\n")
    decoded = 0
    for part in message.walk():
        if part.is_multipart():
            continue
        if (part.get_content_type() in ("text/plain", "text/html") and
                not part.is_attachment() and part.get_filename() is None):
            continue
        decoded += len(part.get_payload(decode=True) or b"")
    return decoded


def main():
    host, user, password, mode, count = sys.argv[1:6]
    count = int(count)
    client = poplib.POP3(host, 110, timeout=60)
    client.user(user)
    client.pass_(password)
    received = 0
    parser = BytesHeaderParser(policy=policy.default)
    whole_parser = BytesParser(policy=policy.default)
    uids = {}
    if mode == "envelope":
        for line in client.uidl()[1]:
            number, uid = line.split()[:2]
            uids[int(number)] = uid
    for number in range(1, count + 1):
        if mode == "retr":
            _, lines, octets = client.retr(number)
            received += octets
        elif mode == "top":
            _, lines, octets = client.top(number, 0)
            received += octets
        elif mode == "list":
            received += len(client.list(number))
        elif mode == "envelope":
            uid = uids.get(number, b"")
            _, lines, octets = client.top(number, 0)
            received += octets
            envelope(parser, uid, lines)
        elif mode == "attachments":
            _, lines, _ = client.retr(number)
            received += attachment_bytes(whole_parser, lines)
        else:
            sys.exit("poplib_client.py: unknown mode " + mode)
    client.quit()
    print(count, received)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The IMAP client a Python user would write: imaplib, one UID FETCH for the folder.

    imaplib_client.py HOST USER PASSWORD

Logs in, opens INBOX read-only (EXAMINE), asks `UID FETCH 1:* (BODY.PEEK[])`
once, as imaplib's documentation shows it, sends LOGOUT and prints the
number of messages and of bytes it received, so the benchmark can check
that it read everything.
"""
import imaplib
import sys


def main():
    host, user, password = sys.argv[1:4]
    client = imaplib.IMAP4(host, 143, timeout=60)
    client.login(user, password)
    status, _ = client.select("INBOX", readonly=True)
    if status != "OK":
        sys.exit("imaplib_client.py: EXAMINE INBOX answered " + status)
    status, data = client.uid("FETCH", "1:*", "(BODY.PEEK[])")
    if status != "OK":
        sys.exit("imaplib_client.py: UID FETCH answered " + status)
    # Each message is a pair, the response up to its literal and the
    # literal; the closing parenthesis of each response stands alone.
    messages = [item[1] for item in data if isinstance(item, tuple)]
    client.logout()
    print(len(messages), sum(len(message) for message in messages))


if __name__ == "__main__":
    main()

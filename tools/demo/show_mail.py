#!/usr/bin/python3
"""Prints the emails the demo's SMTP server accepted (one JSON file each in
DIR), oldest first: envelope, decoded headers and the HTML body."""
import email
import email.policy
import json
import os
import sys


def main():
    d = sys.argv[1]
    files = sorted((os.path.getmtime(os.path.join(d, f)), f) for f in os.listdir(d) if f.endswith(".json"))
    for i, (_, f) in enumerate(files, 1):
        rec = json.load(open(os.path.join(d, f)))
        m = email.message_from_string(rec["data"], policy=email.policy.default)
        print(f"  -- email {i}: login {rec['login']}, envelope {rec['mail_from']} -> {', '.join(rec['rcpt_tos'])}")
        for h in ("From", "To", "Cc", "Subject", "Date"):
            print(f"     {h}: {m[h]}")
        body = m.get_body()
        print("     body:", body.get_content().strip() if body else "")


if __name__ == "__main__":
    sys.exit(main())

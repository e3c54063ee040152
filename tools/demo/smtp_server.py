#!/usr/bin/python3
"""An SMTP server with implicit TLS and AUTH PLAIN for the tests.

Listens on 127.0.0.1:PORT only. Every accepted message is written to OUTDIR as
one JSON file: the authenticated login, the envelope sender, the envelope
recipients and the message text. With --stall the server sends its greeting
and then never answers again; with --plain it speaks plain text (as a
submission port that expects STARTTLS would). With --auth-reply TEMPLATE every
AUTH is refused with that reply, in which {line} stands for the AUTH command
as received, {b64} for its base64 argument, {plain} for that decoded, and
{password} and {password_b64} for the configured password (a server that
repeats what it was sent).
"""
import argparse
import asyncio
import base64
import json
import os
import ssl
import sys
import uuid

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--outdir", required=True)
    ap.add_argument("--stall", action="store_true")
    ap.add_argument("--plain", action="store_true", help="no TLS: a server that expects STARTTLS")
    ap.add_argument("--auth-reply", help="refuse every AUTH with this reply (see above)")
    args = ap.parse_args()

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            if args.stall:
                await asyncio.sleep(3600)
            session.host_name = hostname
            return responses

        if args.auth_reply is not None:
            async def handle_AUTH(self, server, session, envelope, auth_args):
                b64 = auth_args[1] if len(auth_args) > 1 else ""
                try:
                    plain = base64.b64decode(b64).decode("utf-8", "replace")
                except ValueError:
                    plain = ""
                return args.auth_reply.format(
                    line="AUTH " + " ".join(auth_args), b64=b64, plain=plain, password=args.password,
                    password_b64=base64.b64encode(args.password.encode()).decode())

        async def handle_DATA(self, server, session, envelope):
            login = getattr(session.auth_data, "login", b"") or b""
            record = {
                "login": login.decode("utf-8", "replace"),
                "ehlo": session.host_name,
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "data": envelope.original_content.decode("utf-8", "surrogateescape"),
            }
            name = os.path.join(args.outdir, uuid.uuid4().hex)
            with open(name + ".tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
                json.dump(record, f, ensure_ascii=False)
            os.rename(name + ".tmp", name + ".json")
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "PLAIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode() and auth_data.password == args.password.encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(Handler(), hostname="test.smtp", authenticator=authenticator,
                    auth_required=True, auth_require_tls=False, loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=args.port,
                                                     ssl=None if args.plain else ctx))
    print("ready", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())

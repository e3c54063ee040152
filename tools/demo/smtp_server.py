#!/usr/bin/python3
"""An SMTP server with implicit TLS and AUTH PLAIN for the tests.

Listens on 127.0.0.1:PORT only. Every accepted message is written to OUTDIR as
one JSON file: the authenticated login, the EHLO name, the envelope sender, its
MAIL FROM parameters, the envelope recipients and the message text. Every
EHLO, STARTTLS, AUTH (its mechanism only) and MAIL command is noted in
OUTDIR/commands.log as "COMMAND tls" or "COMMAND plain", in the order
received.

With --stall the server sends its greeting and then never answers again;
with --plain it speaks plain text and offers no STARTTLS; with --starttls it
speaks plain text, offers STARTTLS and takes AUTH only under TLS (a
submission port). --mechanisms names the AUTH mechanisms it takes (PLAIN,
LOGIN; default both; XOAUTH2 and OAUTHBEARER are announced, and refused), --hide-auth leaves AUTH out of the EHLO reply (still
taking it), --no-auth accepts mail without AUTH, and --size-limit announces
SIZE with that limit (default aiosmtpd's own, 32 MiB). --inject TEXT is sent
in the same write right after "220 Ready to start TLS" (a man in the middle
adding lines before the handshake; "\r\n" in TEXT separates lines). With
--auth-reply TEMPLATE every AUTH is refused with that reply, in which {line}
stands for the AUTH command as received, {b64} for its base64 argument,
{plain} for that decoded, and {password} and {password_b64} for the
configured password (a server that repeats what it was sent). AUTH LOGIN is
refused after both of its lines: {login_b64} is the user name line as
received, {b64} the password line, {plain} that decoded.

For connection reuse: --greeting-delay MS waits that long before the
greeting (what a new connection costs across a real network);
--pipelining announces PIPELINING (the server reads pipelined commands
anyway); --refuse ADDR (repeatable) answers RCPT TO for that address with
550; --messages-per-connection N answers a MAIL beyond the Nth of a
connection with 421 and closes it; --drop-at-data closes the connection
when DATA arrives, without a reply. RSET and QUIT are noted too, and a MAIL
whose following commands arrived with it is noted as "MAIL tls pipelined".
--processes N runs N server processes on the one port (SO_REUSEPORT), so
that the server is not what limits a benchmark. --nagle turns Nagle's
algorithm back on for each connection (asyncio turns it off): every reply is
still written on its own, so a reply written while the one before it is not
yet acknowledged waits for that acknowledgement, as it does with the many
servers that write each pipelined reply separately without TCP_NODELAY.

For large recipient lists: --max-recipients N refuses every RCPT past the
N-th of a transaction with 452 (as servers that take at most 100 recipients
do); --refuse-data N answers the N-th message of the server's life (of each
process) with 451 after its data (that one only).

For the deadline of a job: --data-delay MS takes each message and answers its
end of data with 250 only that much later, as a slow server's commit does.
"""
import argparse
import asyncio
import base64
import ctypes
import json
import os
import signal
import socket
import ssl
import sys
import time
import uuid

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--outdir", required=True)
    ap.add_argument("--stall", action="store_true")
    ap.add_argument("--plain", action="store_true", help="no TLS at all, no STARTTLS")
    ap.add_argument("--starttls", action="store_true", help="plain text until STARTTLS")
    ap.add_argument("--mechanisms", default="PLAIN,LOGIN")
    ap.add_argument("--hide-auth", action="store_true")
    ap.add_argument("--no-auth", action="store_true")
    ap.add_argument("--size-limit", type=int)
    ap.add_argument("--inject")
    ap.add_argument("--auth-reply", help="refuse every AUTH with this reply (see above)")
    ap.add_argument("--greeting-delay", type=int, default=0, help="milliseconds before the greeting")
    ap.add_argument("--pipelining", action="store_true")
    ap.add_argument("--refuse", action="append", default=[], help="RCPT TO address answered with 550")
    ap.add_argument("--messages-per-connection", type=int, default=0)
    ap.add_argument("--drop-at-data", action="store_true")
    ap.add_argument("--processes", type=int, default=1)
    ap.add_argument("--nagle", action="store_true", help="Nagle's algorithm on for each connection")
    ap.add_argument("--max-recipients", type=int)
    ap.add_argument("--refuse-data", type=int)
    ap.add_argument("--data-delay", type=int, default=0,
                    help="milliseconds between taking a message and answering its end of data")
    args = ap.parse_args()
    mechanisms = set(args.mechanisms.upper().split(","))
    commands_log = os.path.join(args.outdir, "commands.log")
    messages_seen = [0]

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            if args.stall:
                await asyncio.sleep(3600)
            session.host_name = hostname
            if args.hide_auth:
                responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
            if args.pipelining:
                responses = responses[:-1] + ["250-PIPELINING"] + responses[-1:]
            return responses

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in args.refuse:
                return "550 5.1.1 <%s>: Recipient address rejected" % address
            return MISSING

        if args.auth_reply is not None:
            async def handle_AUTH(self, server, session, envelope, auth_args):
                if auth_args[0].upper() == "LOGIN":
                    return MISSING  # Server.auth_LOGIN below
                b64 = auth_args[1] if len(auth_args) > 1 else ""
                return auth_reply("AUTH " + " ".join(auth_args), b64)

        async def handle_DATA(self, server, session, envelope):
            messages_seen[0] += 1
            if messages_seen[0] == args.refuse_data:
                return "451 4.3.0 Try again later"
            login = getattr(session.auth_data, "login", b"") or b""
            record = {
                "login": login.decode("utf-8", "replace"),
                "ehlo": session.host_name,
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "data": envelope.original_content.decode("utf-8", "surrogateescape"),
                # When the message was taken (the 250 follows): Unix ns.
                "received_ns": time.time_ns(),
            }
            name = os.path.join(args.outdir, uuid.uuid4().hex)
            with open(name + ".tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
                json.dump(record, f, ensure_ascii=False)
            os.rename(name + ".tmp", name + ".json")
            if args.data_delay:
                await asyncio.sleep(args.data_delay / 1000)
            return "250 OK"

    def auth_reply(line, b64, login_b64=""):
        try:
            plain = base64.b64decode(b64).decode("utf-8", "replace")
        except ValueError:
            plain = ""
        return args.auth_reply.format(
            line=line, b64=b64, login_b64=login_b64, plain=plain, password=args.password,
            password_b64=base64.b64encode(args.password.encode()).decode())

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism in mechanisms and isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode() and auth_data.password == args.password.encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)

    for _ in range(args.processes - 1):
        if os.fork() == 0:
            # A child serves too, on the same port, and ends with its parent.
            ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
            break
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    class Server(SMTP):
        def _note(self, command, extra=""):
            tls = self._tls_protocol is not None or self.transport.get_extra_info("ssl_object") is not None
            with open(commands_log, "a", encoding="utf-8") as f:
                f.write(f"{command} {'tls' if tls else 'plain'}{extra}\n")

        async def _handle_client(self):
            if args.nagle:
                sock = self.transport.get_extra_info("socket")
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 0)
            if args.greeting_delay:
                await asyncio.sleep(args.greeting_delay / 1000)
            self._mails = 0
            await super()._handle_client()

        async def smtp_RSET(self, arg):
            self._note("RSET")
            await super().smtp_RSET(arg)

        async def smtp_QUIT(self, arg):
            self._note("QUIT")
            await super().smtp_QUIT(arg)

        async def smtp_DATA(self, arg):
            if args.drop_at_data:
                self.transport.close()
                return
            await super().smtp_DATA(arg)

        async def smtp_EHLO(self, arg):
            self._note("EHLO")
            await super().smtp_EHLO(arg)

        async def smtp_STARTTLS(self, arg):
            self._note("STARTTLS")
            if args.inject is None:
                return await super().smtp_STARTTLS(arg)
            push = self.push

            async def push_with_injection(status):
                if status.startswith("220"):
                    status += "\r\n" + args.inject.replace("\\r\\n", "\r\n")
                await push(status)

            self.push = push_with_injection
            try:
                await super().smtp_STARTTLS(arg)
            finally:
                self.push = push

        async def smtp_AUTH(self, arg):
            self._note("AUTH " + (arg.split() or [""])[0].upper())
            await super().smtp_AUTH(arg)

        async def auth_LOGIN(self, _, auth_args):
            if args.auth_reply is None:
                return await super().auth_LOGIN(_, auth_args)
            lines = []
            for challenge in (b"User Name\x00", b"Password\x00"):
                await self.push("334 " + base64.b64encode(challenge).decode())
                lines.append((await self._reader.readline()).strip().decode("ascii", "replace"))
            await self.push(auth_reply("AUTH LOGIN", lines[1], lines[0]))
            return AuthResult(success=False, handled=True)

        # Token logins are only ever refused here (the tests of accepted
        # tokens use a real server): with --auth-reply by that reply,
        # otherwise by 535.
        async def auth_XOAUTH2(self, _, auth_args):
            return await self._refuse_token("XOAUTH2", auth_args)

        async def auth_OAUTHBEARER(self, _, auth_args):
            return await self._refuse_token("OAUTHBEARER", auth_args)

        async def _refuse_token(self, name, auth_args):
            b64 = auth_args[1] if len(auth_args) > 1 else ""
            reply = "535 5.7.8 Authentication failed" if args.auth_reply is None else auth_reply(
                "AUTH %s %s" % (name, b64), b64)
            await self.push(reply)
            return AuthResult(success=False, handled=True)

        async def smtp_RCPT(self, arg):
            if (args.max_recipients is not None and self.envelope.mail_from is not None
                    and len(self.envelope.rcpt_tos) >= args.max_recipients):
                await self.push("452 4.5.3 Too many recipients")
                return
            await super().smtp_RCPT(arg)

        async def smtp_MAIL(self, arg):
            self._note("MAIL", " pipelined" if len(self._reader._buffer) else "")
            self._mails += 1
            if args.messages_per_connection and self._mails > args.messages_per_connection:
                await self.push("421 4.7.0 Too many messages on one connection, closing")
                self.transport.close()
                return
            await super().smtp_MAIL(arg)

    def factory():
        options = {}
        if args.size_limit is not None:
            options["data_size_limit"] = args.size_limit
        return Server(Handler(), hostname="test.smtp", authenticator=authenticator,
                      auth_required=not args.no_auth, auth_require_tls=args.starttls,
                      tls_context=ctx if args.starttls else None,
                      auth_exclude_mechanism=[m for m in ("PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER")
                                              if m not in mechanisms],
                      loop=loop, **options)

    implicit = not (args.plain or args.starttls)
    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=args.port,
                                                     ssl=ctx if implicit else None,
                                                     reuse_port=args.processes > 1))
    print("ready", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())

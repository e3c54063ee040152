#!/usr/bin/python3
"""A stand-in for the platform's core service: the user query and records.

Listens on 127.0.0.1:PORT only. Reads STATE (a JSON file) on every request,
so a test or the demo can change it while the server runs:

  {"tokens": {"<project>": "<Authorization value>"},
   "users":  {"<project>": [{"id": ..., "email": ..., "createTime": "RFC 3339"}, ...]},
   "records": {"<project>": {"/core/node/_id/A17": {...record...}}},
   "files": {"<project>": {"/core/user": "/path/of/a/body.json"}},
   "answer": "json" | "html"}

A request must carry "x-request-project" and that project's Authorization
value (else 401). The "query" parameter is the platform's query document:
its "filter" selects users (field equality, "$in", "$nin", "$eq", "$ne",
"$gt", "$gte", "$lt", "$lte", "$or", "$and"; times compared as instants) and
its "project" keeps the listed fields. With "answer": "html" the server
replies with an HTML page and status 200, as a misrouted gateway would.
A path listed under "files" is answered with that file's bytes as they are
(JSON, status 200), whatever the query: large answers without the cost of
building them here.
Every request is appended to REQUESTS as one JSON line.

--processes N serves from N processes that share the listening socket (a
benchmark's workers send thousands of queries a second, more than one
Python process answers); the others end with the first.
"""
import argparse
import ctypes
import datetime
import http.server
import json
import os
import signal
import sys
import threading
import urllib.parse


def as_instant(v):
    if isinstance(v, str):
        try:
            return datetime.datetime.fromisoformat(v.replace("Z", "+00:00"))
        except ValueError:
            return v
    return v


def compare(a, op, b):
    a, b = as_instant(a), as_instant(b)
    try:
        if op == "$eq":
            return a == b
        if op == "$ne":
            return a != b
        if op == "$gt":
            return a > b
        if op == "$gte":
            return a >= b
        if op == "$lt":
            return a < b
        if op == "$lte":
            return a <= b
    except TypeError:
        return False
    raise ValueError("unsupported operator " + op)


def field_matches(value, cond):
    if isinstance(cond, dict) and cond and all(k.startswith("$") for k in cond):
        for op, arg in cond.items():
            if op == "$in":
                if value not in arg:
                    return False
            elif op == "$nin":
                if value in arg:
                    return False
            elif not compare(value, op, arg):
                return False
        return True
    return compare(value, "$eq", cond)


def matches(user, flt):
    if flt is None:
        return True
    for key, cond in flt.items():
        if key == "$or":
            if not any(matches(user, c) for c in cond):
                return False
        elif key == "$and":
            if not all(matches(user, c) for c in cond):
                return False
        else:
            name = "id" if key == "_id" else key
            if not field_matches(user.get(name), cond):
                return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--requests", required=True)
    ap.add_argument("--processes", type=int, default=1)
    args = ap.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        # Keep-alive, as the platform's own server does: every reply carries
        # its length, so a client can send its next request on the same
        # connection.
        protocol_version = "HTTP/1.1"
        # The head and the body go out in two writes; with Nagle's algorithm
        # the body would wait for the client's delayed ACK of the head.
        disable_nagle_algorithm = True

        def log_message(self, *a):
            pass

        def reply(self, status, body, ctype):
            data = body if isinstance(body, bytes) else body.encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            params = urllib.parse.parse_qs(url.query)
            query = json.loads(params["query"][0]) if "query" in params else None
            with open(args.state) as f:
                state = json.load(f)
            project = self.headers.get("x-request-project", "")
            with lock, open(args.requests, "a") as f:
                f.write(json.dumps({"path": url.path, "query": query, "project": project,
                                    "authorized": self.headers.get("Authorization") == state.get("tokens", {}).get(project),
                                    "traceparent": self.headers.get("traceparent", "")
                                    }, ensure_ascii=False) + "\n")
            if self.headers.get("Authorization") != state.get("tokens", {}).get(project):
                return self.reply(401, '{"error": "unauthorized"}', "application/json")
            file = state.get("files", {}).get(project, {}).get(urllib.parse.unquote(url.path))
            if file is not None:
                with open(file, "rb") as f:
                    return self.reply(200, f.read(), "application/json; charset=utf-8")
            record = state.get("records", {}).get(project, {}).get(urllib.parse.unquote(url.path))
            if record is not None:
                return self.reply(200, json.dumps(record, ensure_ascii=False), "application/json")
            if url.path != "/core/user":
                return self.reply(404, "not found", "text/plain")
            if state.get("answer") == "html":
                return self.reply(200, "<html><body>gateway maintenance</body></html>", "text/html")
            users = [u for u in state.get("users", {}).get(project, []) if matches(u, (query or {}).get("filter"))]
            keep = [k for k, v in ((query or {}).get("project") or {}).items() if v]
            if keep:
                users = [{k: u[k] for k in keep if k in u} for u in users]
            self.reply(200, json.dumps(users, ensure_ascii=False), "application/json; charset=utf-8")

    class Server(http.server.ThreadingHTTPServer):
        # Workers open dozens of connections at once; with the default
        # backlog of 5 the kernel drops the rest of their SYNs, and each of
        # those requests waits a second for the retry.
        request_queue_size = 128

    server = Server(("127.0.0.1", args.port), Handler)
    child = False
    for _ in range(args.processes - 1):
        if os.fork() == 0:
            ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
            child = True
            break
    if not child:
        print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

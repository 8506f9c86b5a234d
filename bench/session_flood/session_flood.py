#!/usr/bin/env python3
"""A logged-in administrator's session under a crowd of requests without
cookie or credentials.

Starts arbolithd (the path given) on a directory of its own, logs the
administrator in over HTTPS (Basic), starts a repair run whose replies wait in
his mailbox, then sends --requests anonymous calls over plain HTTP from
--threads keep-alive connections (each one without a cookie makes a session).
Afterwards, with his cookie alone, he collects the run's replies. Prints the
crowd's rate and whether he kept his session and his replies; ends 1 when he
did not.

    bench/session_flood/session_flood.py build/release/bin/arbolithd --requests 20000
"""
import argparse
import http.client
import os
import re
import ssl
import base64
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
from arbolithd_server import Server  # noqa: E402

PASSWORD = "flood-admin-pw"
ENVELOPE = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
            "<SOAP-ENV:Body><dispatch><Action>%s</Action><Parameters><params>%s</params>"
            "</Parameters></dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>")


def post(conn, action, params="", headers=None):
    conn.request("POST", "/SOAP", ENVELOPE % (action, params),
                 {"Content-Type": "text/xml", **(headers or {})})
    r = conn.getresponse()
    return r.status, r.getheader("Set-Cookie") or "", r.read().decode()


def crowd(port, count, errors):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for _ in range(count):
        status, _, _ = post(conn, "kastrin.tulvane.tvtoolsmgr.istvtoolregistered",
                            "<TVR:tvToolName>mendrel</TVR:tvToolName>")
        if status != 200:
            errors.append(status)
    conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("arbolithd")
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()

    server = Server(os.path.abspath(args.arbolithd), {"q7r.admin.password": PASSWORD})
    try:
        with open(os.path.join(server.dir.name, "out.log")) as f:
            http_port = int(re.search(r"serving http://127\.0\.0\.1:(\d+)/", f.read()).group(1))
        tls = ssl.create_default_context(cafile=server.cert)
        tls.check_hostname = False
        admin = http.client.HTTPSConnection("127.0.0.1", int(server.port), context=tls, timeout=60)
        basic = "Basic " + base64.b64encode(("admin.org:" + PASSWORD).encode()).decode()
        status, cookie, body = post(admin, "kastrin.tulvane.mendrel.reportSyncStatus", "",
                                    {"Authorization": basic})
        cookie = cookie.split(";")[0]
        if status != 200 or 'ErrorCode="0"' not in body or not cookie:
            print("the administrator's run did not start:", status, body)
            return 1

        errors = []
        per_thread = args.requests // args.threads
        threads = [threading.Thread(target=crowd, args=(http_port, per_thread, errors))
                   for _ in range(args.threads)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - start
        sent = per_thread * args.threads
        print("crowd: %d anonymous requests from %d connections in %.1f s (%.0f/s), %d refused"
              % (sent, args.threads, took, sent / took, len(errors)))

        # A fresh connection: his session is the cookie, whatever became of
        # the connection meanwhile.
        admin.close()
        admin = http.client.HTTPSConnection("127.0.0.1", int(server.port), context=tls, timeout=60)
        ended, dropped, new_cookie = False, 0, ""
        deadline = time.monotonic() + 120
        while not ended and time.monotonic() < deadline:
            status, set_cookie, body = post(admin, "envelix.poll", "<Wait>20</Wait>",
                                            {"Cookie": cookie})
            new_cookie = new_cookie or set_cookie
            dropped += int(re.search(r"<Dropped>(\d+)</Dropped>", body).group(1))
            ended = 'EventEnd="true"' in body
        kept = ended and not new_cookie
        print("administrator: session %s, run's end %s, Dropped %d"
              % ("kept" if not new_cookie else "ENDED (a new cookie came)",
                 "collected" if ended else "NOT collected", dropped))
        return 0 if kept and dropped == 0 else 1
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())

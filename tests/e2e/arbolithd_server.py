"""bin/arbolithd as a child of a Python test, on a temporary working
directory with the settings given, stopped with SIGTERM."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time


class Server:
    def __init__(self, arbolithd, settings, prefix="tulvane-py-", start_seconds=180):
        self.dir = tempfile.TemporaryDirectory(prefix=prefix)
        conf = os.path.join(self.dir.name, "arbolithd.conf")
        with open(conf, "w") as f:
            f.write("q7r.http.port = 0\nq7r.https.port = 0\n")
            # Its passwords are hashed at the store's lowest cost: these tests
            # check no password's cost.
            settings = {"q7r.test.password.iterations": "1000", **settings}
            f.writelines("%s = %s\n" % item for item in settings.items())
        self.log = open(os.path.join(self.dir.name, "out.log"), "w+")
        self.proc = subprocess.Popen([arbolithd, "-c", conf], cwd=self.dir.name,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + start_seconds
        while time.monotonic() < deadline:
            self.log.seek(0)
            found = re.search(r"serving \S+ and https://127\.0\.0\.1:(\d+)/", self.log.read())
            if found:
                self.port = found.group(1)
                self.url = "https://127.0.0.1:%s/SOAP" % self.port
                self.cert = os.path.join(self.dir.name, "var", "server.crt")
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        self.stop()
        raise RuntimeError("arbolithd did not serve")

    def stop(self):
        """The server's exit code. When it is not 0, the server's output (a
        sanitizer's report among it) goes to standard error whole before its
        directory goes."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=120)
        if code != 0:
            self.log.seek(0)
            sys.stderr.write("arbolithd ended with %d; its output:\n%s\n" % (code, self.log.read()))
            sys.stderr.flush()
        self.log.close()
        self.dir.cleanup()
        return code

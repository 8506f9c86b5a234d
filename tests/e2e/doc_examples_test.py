"""Runs the shell examples of README.md and docs/methods.md as written, in
order, against a fresh arbolithd of the layout each names: every example
ends (each POLL reaches its end), no reply carries a code the text does
not announce, and each run that the text judges with ENDED ends with the
code its comment gives, judged by the table of ends alone."""
import html
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

import arbolithd_server

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARBOLITHD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/bin/arbolithd")
PASSWORD = "Doc-examples-1"
OTHER_PASSWORD = "Doc-examples-2"
# The layouts this run covers (all by default): ctest runs them side by side.
LAYOUTS = os.environ.get("DOC_EXAMPLE_LAYOUTS", "sample sample-merge sample-graft").split()
# A block that builds, starts a server or types console lines is no client example.
NOT_CLIENT = re.compile(r"scripts/run\.sh|cmake |vaultrun |ctest ")


def examples(path):
    """(layout, code) of each client example of a Markdown file, in order; a
    block that only defines functions has layout None (it serves every one)."""
    with open(os.path.join(ROOT, path)) as f:
        text = f.read()
    found = []
    for block in re.finditer(r"```sh\n(.*?)```", text, re.S):
        code = block.group(1)
        if NOT_CLIENT.search(code) or not re.search(r"\bcurl\b|\bcall\b|\bPOLL\b", code):
            continue
        if re.search(r"^\w+\(\) \{", code, re.M) and not re.search(r"^(curl|call|POLL) ", code,
                                                                  re.M):
            found.append((None, code))
            continue
        before = text[text.rfind("\n\n", 0, block.start() - 2):block.start()]
        layout = "sample"
        for named in ("sample-merge", "sample-graft"):
            if "q7r.network = " + named in before:
                layout = named
        found.append((layout, code))
    return found


# What docs/methods.md takes from the top README.md: the envelope.
ENVELOPE = next(line for _, code in examples("README.md") for line in code.splitlines()
                if line.startswith("envelope()"))


# After the README's backup the examples wait for a synchronisation round of
# the server's own (every 10 s by default) before they go on: its restore
# finds the live set past the rounds, as a reader who runs the lines a few
# seconds apart does.
ROUND_SECONDS = 10
AFTER_BACKUP = re.compile(r"(performBackup[^\n]*\n(?:[^\n]*\n)*?POLL kastrin\.tulvane\.vaultine\.Status"
                          r"[^\n]*\n)")


class Server(arbolithd_server.Server):
    def __init__(self, layout):
        super().__init__(ARBOLITHD, {"q7r.network": layout, "q7r.admin.password": PASSWORD,
                                     "q7r.network.SRCTREE.password": OTHER_PASSWORD,
                                     "q7r.network.TULVANE_TREE.password": OTHER_PASSWORD},
                         prefix="tulvane-docs-")

    def run(self, code, timeout, round_after_backup=False):
        """Runs the examples in one shell in a folder of their own."""
        # A directory of the reader's own, outside the checkout: what the
        # examples run of it, they reach through SRC.
        work = os.path.join(self.dir.name, "client")
        os.makedirs(work, exist_ok=True)
        # The placeholders the text asks the reader to fill in, each where the
        # text sets it: a name the text uses and never sets stays empty.
        filled = {"PW": PASSWORD, "TPW": OTHER_PASSWORD, "SRC": ROOT}
        code = re.sub(r"^(PW|TPW|SRC|Q)=\.\.\..*$",
                      lambda m: "%s=%s" % (m.group(1), shlex.quote(filled[m.group(1)]))
                      if m.group(1) in filled else "", code, flags=re.M)
        code = code.replace("127.0.0.1:8029", "127.0.0.1:" + self.port)
        if round_after_backup:
            code = AFTER_BACKUP.sub(lambda m: m.group(1) + "sleep %d\n" % (ROUND_SECONDS + 1), code)
        # docs/methods.md takes PW, SRC, SOAP and envelope from the README.
        script = "set -e\nPW=%s\nSRC=%s\nSOAP=https://127.0.0.1:%s/SOAP\n%s\n%s" % (
            PASSWORD, shlex.quote(ROOT), self.port, ENVELOPE, code)
        done = subprocess.run(["bash", "-c", script], cwd=work, capture_output=True, text=True,
                              timeout=timeout)
        return done.returncode, done.stdout + done.stderr


def table_rows():
    """The rows of docs/methods.md's codes table, by code: what it says a
    client reads for that code."""
    with open(os.path.join(ROOT, "docs/methods.md")) as f:
        text = f.read()
    section = text[text.index("### Codes a client meets"):text.index("## Reading the catalogue")]
    return {int(m.group(1)): m.group(2) for m in re.finditer(r"^\| (-?\d+) \| (.*)$", section, re.M)}


def descriptions(output):
    """(code, text) of every non-zero status and refusal the examples read."""
    found = []
    for m in re.finditer(r'<TVX:XError\b[^>]*ErrorCode="(-?\d+)"[^>]*>(.*?)</TVX:XError>', output,
                         re.S):
        d = re.search(r"<TVX:ErrorDescription[^>]*>(.*?)</TVX:ErrorDescription>", m.group(2), re.S)
        if int(m.group(1)) != 0 and d and d.group(1).strip():
            found.append((int(m.group(1)), html.unescape(d.group(1)).strip()))
    return found


def codes(output):
    return sorted({int(c) for c in re.findall(r'ErrorCode="(-?\d+)"', output)} - {0})


def judged(blocks):
    """The results the text gives for its ENDED lines, in order."""
    return [int(c) for code in blocks for c in re.findall(r"^ENDED \S+\s+#\s*(-?\d+)", code, re.M)]


def ended(output):
    return [int(c) for c in re.findall(r"^\S+ ended: (-?\d+)$", output, re.M)]


def keep_transcript(path, layout, output):
    """Writes a failed run's whole transcript where CTest keeps its own logs
    (the system's temporary directory outside a build) and returns its path."""
    build = os.environ.get("TULVANE_BUILD_DIR")
    where = os.path.join(build, "Testing", "Temporary") if build else tempfile.gettempdir()
    os.makedirs(where, exist_ok=True)
    name = "doc_examples-%s-%s-" % (layout, os.path.basename(path))
    fd, kept = tempfile.mkstemp(prefix=name, suffix=".log", dir=where)
    with os.fdopen(fd, "w") as f:
        f.write(output)
    return kept


class DocExamples(unittest.TestCase):
    def run_file(self, path, announced):
        shared, groups = [], {}
        for layout, code in examples(path):
            if layout is None:
                shared.append(code)
            else:
                groups.setdefault(layout, []).append(code)
        self.assertIn("sample", groups)
        for layout, blocks in groups.items():
            if layout not in LAYOUTS:
                continue
            with self.subTest(path=path, layout=layout):
                server = Server(layout)
                try:
                    status, output = server.run("\n".join(shared + blocks), timeout=900,
                                                round_after_backup=path == "README.md")
                finally:
                    self.assertEqual(server.stop(), 0)
                try:
                    self.judge(blocks, output, status, announced)
                except AssertionError as failure:
                    raise AssertionError("%s\nthe whole transcript: %s" % (
                        failure, keep_transcript(path, layout, output))) from None

    def judge(self, blocks, output, status, announced):
        self.assertEqual(status, 0, output[-3000:])
        # Every POLL ends at its method's end, but one that stops at a
        # question, which the next ANSWER answers.
        ends = sum(len(re.findall(r"^POLL ", code, re.M)) -
                   len(re.findall(r"^ANSWER\b", code, re.M)) for code in blocks)
        self.assertGreaterEqual(output.count('EventEnd="true"'), ends, output[-3000:])
        self.assertEqual([c for c in codes(output) if c not in announced], [], output[-3000:])
        self.assertEqual(ended(output), judged(blocks), output[-3000:])
        # The codes table gives, for each code, the text a client reads.
        rows = table_rows()
        for code, text in descriptions(output):
            self.assertIn(code, rows, text)
            self.assertIn(text, rows[code], "code %d" % code)

    def test_readme(self):
        self.run_file("README.md", announced=set())

    def test_methods(self):
        # Announced by the text: the schema request on server A (-667), the
        # cancel with nothing running (-347156450), and the failed rename check
        # and the merge that meets another (-1).
        self.run_file("docs/methods.md", announced={-667, -347156450, -1})


if __name__ == "__main__":
    unittest.main()

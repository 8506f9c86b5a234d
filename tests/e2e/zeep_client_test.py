"""The zeep client of docs/client against a running arbolithd: the catalogue,
a run polled to its end, a run with a question answered by its number, and a
run whose question is declined.
Exits 77 (skipped) where zeep is not installed."""
import os
import sys
import unittest

try:
    from lxml import etree
    import zeep  # noqa: F401
except ImportError:
    print("zeep is not installed: skipped")
    sys.exit(77)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "docs", "client"))
from tulvane_zeep import Tulvane, param  # noqa: E402
from arbolithd_server import Server  # noqa: E402

ARBOLITHD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/bin/arbolithd")
PASSWORD = "Zeep-client-1"
TVX = "{tvx.dtd}"
MENDREL = "kastrin.tulvane.mendrel."


def code_of(params):
    error = params.find(TVX + "XError")
    return None if error is None else int(error.get(TVX + "ErrorCode"))


class ZeepClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(ARBOLITHD, {"q7r.admin.password": PASSWORD}, prefix="tulvane-zeep-")

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0

    def client(self):
        client = Tulvane(self.server.url, "admin.org", PASSWORD, verify=self.server.cert)
        self.addCleanup(client.close)
        return client

    def test_catalogue_names_every_tool(self):
        answer = self.client().call("kastrin.tulvane.tvtoolsmgr.listregisteredtvtools",
                                    param("TVR:NamesOnly", "true"))
        self.assertEqual(code_of(answer), 0)
        names = [e.text for e in answer.findall("{tvr.dtd}tvTool")]
        self.assertEqual(sorted(names),
                         ["backup", "graftor", "logger", "mendrel", "orthane", "service"])

    def run_to_end(self, client, method, progress, *params, answer="Yes"):
        self.assertEqual(code_of(client.call(MENDREL + method, *params)), 0)
        return [(a, r) for a, r in client.replies(MENDREL + progress, answer=answer)
                if a == MENDREL + progress]

    def test_a_run_is_polled_to_its_status_and_end(self):
        lines = self.run_to_end(self.client(), "reportSyncStatus", "reportSyncStatusProgress")
        status, end = lines[-2][1], lines[-1][1]
        # The polled status binds the same prefix to its own namespace name.
        self.assertEqual(status.find("{tulvane.dtd}XError").get("{tulvane.dtd}ErrorCode"), "0")
        self.assertEqual(end.get("EventEnd"), "true")
        self.assertEqual(end.findtext("{mendrel.dtd}Message").strip(), "*** END ***")

    def test_a_question_is_answered_by_its_number(self):
        client = self.client()
        lines = self.run_to_end(client, "repairEveryReplica", "everyReplicaProgress")
        asked = [r for _, r in lines if r.get("type") == "Question"]
        self.assertEqual(len(asked), 1)
        status = lines[-2][1].find("{tulvane.dtd}XError")
        self.assertEqual(status.get("{tulvane.dtd}ErrorCode"), "0")
        # A prefixed parameter reaches the tool as written.
        lines = self.run_to_end(client, "repairEveryReplica", "everyReplicaProgress",
                                param("MENDREL:Xclude"))
        self.assertFalse([r for _, r in lines if r.get("type") == "Question"])

    def test_a_declined_question_ends_its_run_with_the_declined_code(self):
        lines = self.run_to_end(self.client(), "repairEveryReplica", "everyReplicaProgress",
                                answer="No")
        status = lines[-2][1].find("{tulvane.dtd}XError")
        self.assertEqual(status.get("{tulvane.dtd}ErrorCode"), "-347156437")
        self.assertIn("answered No", status.findtext("{tulvane.dtd}ErrorDescription"))
        self.assertEqual(lines[-1][1].get("EventEnd"), "true")


if __name__ == "__main__":
    unittest.main()

"""A zeep client of the toolbox: every method goes through the one "dispatch"
operation of tulvane.wsdl (beside this file).

The server reads a request's prefixes as written: the envelope's "SOAP-ENV"
and each parameter's own ("MENDREL:Xclude"). zeep picks its own envelope
prefix, so KeepPrefixes writes "SOAP-ENV" back; `param` makes a parameter
element with the prefix the method tables give.

    t = Tulvane("https://127.0.0.1:8029/SOAP", "admin.org", password,
                verify="var/server.crt")
    t.call("kastrin.tulvane.mendrel.reportSyncStatus")
    for action, reply in t.replies("kastrin.tulvane.mendrel.reportSyncStatusProgress"):
        ...
"""
import os

import requests
from lxml import etree
from zeep import Client, Plugin
from zeep.transports import Transport

WSDL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tulvane.wsdl")
BINDING = "{urn:tulvane:dispatch}TulvaneBinding"


class KeepPrefixes(Plugin):
    """Writes the envelope with the prefix the server reads, "SOAP-ENV"."""

    def egress(self, envelope, http_headers, operation, binding_options):
        ours = envelope.prefix
        text = etree.tostring(envelope).decode()
        for old, new in (("<%s:" % ours, "<SOAP-ENV:"), ("</%s:" % ours, "</SOAP-ENV:"),
                         ("xmlns:%s=" % ours, "xmlns:SOAP-ENV=")):
            text = text.replace(old, new)
        return etree.fromstring(text), http_headers


def param(name, text=None):
    """A parameter element: "MENDREL:Xclude", or a plain name ("Wait")."""
    if ":" in name:
        prefix, local = name.split(":", 1)
        uri = prefix.lower() + ".dtd"
        element = etree.Element("{%s}%s" % (uri, local), nsmap={prefix: uri})
    else:
        element = etree.Element(name)
    if text is not None:
        element.text = text
    return element


class Tulvane:
    """One client connection: the session cookie keeps it across calls."""

    def __init__(self, url, user, password, verify=True):
        session = requests.Session()
        session.auth = (user, password)
        session.verify = verify
        # The environment's CA bundle would replace `verify`.
        session.trust_env = False
        client = Client(WSDL, transport=Transport(session=session), plugins=[KeepPrefixes()])
        self._service = client.create_service(BINDING, url)
        self._session = session

    def close(self):
        self._session.close()

    def call(self, action, *params):
        """The answer's "params" element."""
        answer = self._service.dispatch(Action=action,
                                        Parameters={"params": {"_value_1": list(params)}})
        return next(e for e in answer["_value_1"] if etree.QName(e).localname == "params")

    def replies(self, progress, answer="Yes", wait=20):
        """Yields (action, reply params) of the connection's replies until one
        on `progress` carries EventEnd; a question on `progress` is answered
        `answer` by its number."""
        while True:
            polled = self.call("envelix.poll", param("Wait", str(wait)))
            for reply in polled.findall("Reply"):
                body = reply.find("params")
                yield reply.get("action"), body
                if reply.get("action") != progress:
                    continue
                if reply.get("question") is not None:
                    self.call("envelix.answer", param("Question", reply.get("question")),
                              _answer(answer))
                if body is not None and body.get("EventEnd") == "true":
                    return


def _answer(text):
    element = param("Answer")
    etree.SubElement(element, "Item").text = text
    return element

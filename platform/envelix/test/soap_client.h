// What the gateway does for the tests: wrap an envelope in a "Transaction",
// publish "HttpResponse" and read back what the service wrote.
#pragma once

#include <string>

#include "kel/kel.h"
#include "xml_text.h"

namespace envelix {

struct SoapResult {
  std::string body;          // "Response"/"Body"
  std::string content_type;  // "Response"/"Header"/"Content-Type"
  std::string status;        // "Response"/"Status" ("" when not set)
  std::string refused_code;  // "Response"/"RefusedCode" ("" when not set)
};

inline KelDOMElement NewElement(const char* name) {
  KelDOMElement e(KelGetObject(0x40010, 0));
  e.setNodeName(KelString(name));
  return e;
}

// Posts `body` (null: no body) as the transaction's "Request"/"Body".
inline SoapResult PostBody(KelDOMElement body) {
  KelDOMElement transaction = NewElement("Transaction");
  KelDOMElement request = NewElement("Request");
  KelDOMElement response = NewElement("Response");
  request.set(KelString("Header"));
  if (body != nullptr) request.set(body);
  response.set(KelString("Header"));
  transaction.set(request);
  transaction.set(response);
  KelEvent ev(KelGetObject(0x400E4, KelNameToTag("soapgate")));
  ev.setAction(KelString("HttpResponse"));
  ev.setEventObject(transaction);
  ev.publish();
  if (KelThread* t = KelProcess::getCurrThread(); !t->errorOK()) t->clearErrors();
  SoapResult r;
  r.body = BytesOf(response.get(KelString("Body")));
  KelDOMElement type = response.get(KelString("Header")).get(KelString("Content-Type"));
  if (type != nullptr) r.content_type = Utf8Of(type.getString());
  if (KelDOMElement s = response.get(KelString("Status")); s != nullptr) {
    r.status = Utf8Of(s.getString());
  }
  if (KelDOMElement c = response.get(KelString("RefusedCode")); c != nullptr) {
    r.refused_code = Utf8Of(c.getString());
  }
  return r;
}

inline SoapResult PostEnvelope(const std::string& text) {
  return PostBody(text.empty() ? KelDOMElement() : KelDOMElement(NewBinary("Body", text)));
}

// The body as the gateway hands it over: parsed, then written back into a
// new binary from the document element (which the binary then keeps).
// `changeTree` runs on that element after the writing. *taken tells whether
// the binary held no tree any more after the service ran (it took the tree,
// or dropped it as changed).
inline SoapResult PostWrittenEnvelope(const std::string& text, bool* taken,
                                      void (*changeTree)(KelDOMElement&) = nullptr) {
  KelXMLParser parser(KelGetObject(0x40035, 0));
  KelBinary source = NewBinary("Body", text);
  KelDOMDocument doc = parser.buildObjects(source);
  KelDOMElement root = doc == nullptr ? KelDOMElement() : doc.getDocumentElement();
  KelDOMWriter writer(KelGetObject(0x4011F, 0));
  KelBinary body(KelGetObject(0x40001, 0));
  body.setNodeName(KelString("Body"));
  if (root == nullptr || writer.serializeAsXML(root, body) != 0) return SoapResult{};
  body.close();
  if (changeTree != nullptr) changeTree(root);
  doc = KelDOMDocument();
  root = KelDOMElement();
  SoapResult r = PostBody(body);
  *taken = KelTakeWrittenTree(body) == nullptr;
  return r;
}

// An envelope as a client writes it, with "Connection" already stamped.
inline std::string Envelope(const std::string& action, int connection,
                            const std::string& params_inner = "",
                            const std::string& dispatch_extra = "") {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><dispatch><Action>" + action + "</Action>" + dispatch_extra +
         "<Parameters><params><Connection>" + std::to_string(connection) + "</Connection>" +
         params_inner + "</params></Parameters></dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

inline const char kReplyOpen[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body>";

}  // namespace envelix

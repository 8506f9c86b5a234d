// The rewrite of a request's SOAP envelope: the client's connection number is
// stamped into the method's parameters, whatever the client wrote there.
#include "gateway.h"
#include "kel/kel.h"
#include "soapgate/soapgate.h"

namespace {

constexpr int kParserClass = 0x40035;
constexpr int kWriterClass = 0x4011F;

// The one child of that name; empty when there is none or more than one, so
// that no later reader can pick another one than the gateway did.
KelDOMElement OnlyChild(KelDOMElement& parent, const char* name) {
  if (parent == nullptr) return KelDOMElement();
  KelString key(name);
  if (parent.get(key, 1) != nullptr) return KelDOMElement();
  return parent.get(key);
}

int Rewrite(KelBinary& body, int32_t connection, bool secure) {
  KelXMLParser parser(KelGetObject(kParserClass, 0));
  if (parser == nullptr) return kSoapgateNoObject;
  body.close();
  KelDOMDocument document = parser.buildObjects(body);
  if (document == nullptr) return soapgate::kEnvelopeUnreadable;
  KelDOMElement root = document.getDocumentElement();
  if (root == nullptr) return kSoapgateBadEnvelope;

  // Credentials are taken only over HTTPS; anywhere in the envelope they are
  // refused unread over plain HTTP.
  if (!secure) {
    for (const char* name : soapgate::kPasswordElements) {
      KelString tag(name);
      KelDOMNodeList found = root.getElementsByTagName(tag);
      if (root.getTagName().equals(tag) || (found != nullptr && found.getLength() > 0)) {
        return kSoapgateCredentialsInClear;
      }
    }
  }

  // The document element's own name is not looked at.
  KelDOMElement soapBody = root.get(KelString("SOAP-ENV:Body"));
  KelDOMElement dispatch = OnlyChild(soapBody, "dispatch");
  KelDOMElement parameters = OnlyChild(dispatch, "Parameters");
  if (parameters == nullptr) return kSoapgateBadEnvelope;
  KelString paramsName("params");
  if (parameters.get(paramsName, 1) != nullptr) return kSoapgateBadEnvelope;
  KelDOMElement params = parameters.get(paramsName);
  if (params == nullptr) {
    parameters.set(paramsName);
    params = parameters.get(paramsName);
    if (params == nullptr) return kSoapgateBadEnvelope;
  }

  KelString connectionName("Connection");
  if (params.get(connectionName, 1) != nullptr) return kSoapgateBadEnvelope;
  KelDOMElement sent = params.get(connectionName);
  if (sent != nullptr) params.removeChild(sent);
  params.set(connectionName, static_cast<int>(connection));

  KelDOMWriter writer(KelGetObject(kWriterClass, 0));
  KelBinary rewritten(KelGetObject(soapgate::kBinaryClass, 0));
  if (writer == nullptr || rewritten == nullptr) return kSoapgateNoObject;
  rewritten.setNodeName(KelString("Body"));
  if (writer.serializeAsXML(root, rewritten) != 0) return kSoapgateNoObject;
  rewritten.close();
  body = rewritten;
  return 0;
}

}  // namespace

int soapgate::RewriteEnvelope(KelBinary& body, int32_t connection, bool secure) {
  if (body == nullptr) return kSoapgateNoBody;
  try {
    return Rewrite(body, connection, secure);
  } catch (...) {
    return kSoapgateNoObject;  // out of memory inside the object library
  }
}

int handle_url_helper(KelBinary& body, int32_t connection, bool secure) {
  const int rc = soapgate::RewriteEnvelope(body, connection, secure);
  return rc == soapgate::kEnvelopeUnreadable ? kSoapgateBadEnvelope : rc;
}

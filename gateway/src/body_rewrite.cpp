// The rewrite of a request's SOAP envelope: the client's connection number is
// stamped into the method's parameters, whatever the client wrote there.
#include <string>
#include <vector>

#include "gateway.h"
#include "kel/kel.h"
#include "names.h"
#include "soapgate/soapgate.h"
#include "text.h"

namespace {

// The one child of that name; empty when there is none or more than one, so
// that no later reader can pick another one than the gateway did.
KelDOMElement OnlyChild(KelDOMElement& parent, const KelString& name) {
  if (parent == nullptr) return KelDOMElement();
  if (parent.get(name, 1) != nullptr) return KelDOMElement();
  return parent.get(name);
}

constexpr char kSoap11Namespace[] = "http://schemas.xmlsoap.org/soap/envelope/";

// Whether the document element declares for its own prefix a namespace other
// than SOAP 1.1's (SOAP 1.2's, say). One that declares none is read as 1.1.
bool OfAnotherSoapVersion(KelDOMElement& root) {
  const std::string name = soapgate::ToUtf8(root.getTagName());
  const size_t colon = name.find(':');
  const std::string declaration =
      colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
  const std::string uri = soapgate::ToUtf8(root.getAttribute(KelString(declaration.c_str())));
  return !uri.empty() && uri != kSoap11Namespace;
}

int Rewrite(KelBinary& body, int32_t connection, bool secure) {
  KelXMLParser parser(KelGetObject(soapgate::kParserClass, 0));
  if (parser == nullptr) return kSoapgateNoObject;
  body.close();
  KelDOMDocument document = parser.buildObjects(body);
  if (document == nullptr) return soapgate::kEnvelopeUnreadable;
  KelDOMElement root = document.getDocumentElement();
  if (root == nullptr) return kSoapgateBadEnvelope;

  // Credentials are taken only over HTTPS; anywhere in the envelope they are
  // refused unread over plain HTTP.
  if (!secure) {
    KelString rootName = root.getTagName();
    for (const KelString& tag : soapgate::PasswordTags()) {
      KelDOMNodeList found = root.getElementsByTagName(tag);
      if (rootName.equals(tag) || (found != nullptr && found.getLength() > 0)) {
        return kSoapgateCredentialsInClear;
      }
    }
  }

  if (OfAnotherSoapVersion(root)) return soapgate::kEnvelopeVersionMismatch;
  // The document element's own name is not looked at, only its namespace.
  using soapgate::names::kParams;
  KelDOMElement soapBody = root.get(KelKeptName<soapgate::names::kSoapBody>());
  KelDOMElement dispatch = OnlyChild(soapBody, KelKeptName<soapgate::names::kDispatch>());
  KelDOMElement parameters = OnlyChild(dispatch, KelKeptName<soapgate::names::kParameters>());
  if (parameters == nullptr) return kSoapgateBadEnvelope;
  const KelString& paramsName = KelKeptName<kParams>();
  if (parameters.get(paramsName, 1) != nullptr) return kSoapgateBadEnvelope;
  KelDOMElement params = parameters.get(paramsName);
  if (params == nullptr) {
    parameters.set(paramsName);
    params = parameters.get(paramsName);
    if (params == nullptr) return kSoapgateBadEnvelope;
  }

  const KelString& connectionName = KelKeptName<soapgate::names::kConnection>();
  if (params.get(connectionName, 1) != nullptr) return kSoapgateBadEnvelope;
  KelDOMElement sent = params.get(connectionName);
  if (sent != nullptr) params.removeChild(sent);
  params.set(connectionName, static_cast<int>(connection));

  KelDOMWriter writer(KelGetObject(soapgate::kWriterClass, 0));
  KelBinary rewritten(KelGetObject(soapgate::kBinaryClass, 0));
  if (writer == nullptr || rewritten == nullptr) return kSoapgateNoObject;
  rewritten.setNodeName(KelKeptName<soapgate::names::kBody>());
  if (writer.serializeAsXML(root, rewritten) != 0) return kSoapgateNoObject;
  rewritten.close();
  body = rewritten;
  return 0;
}

}  // namespace

// Every request thread over plain HTTP, and every answer that names one of
// them, asks for these.
const std::vector<KelString>& soapgate::PasswordTags() {
  static const std::vector<KelString> tags = [] {
    std::vector<KelString> kept;
    for (const char* name : kPasswordElements) kept.push_back(KelKeptString(name));
    return kept;
  }();
  return tags;
}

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
  return rc == soapgate::kEnvelopeUnreadable || rc == soapgate::kEnvelopeVersionMismatch
             ? kSoapgateBadEnvelope
             : rc;
}

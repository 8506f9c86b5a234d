#include "soap_reply.h"

#include "xml_text.h"

namespace envelix {
namespace {

constexpr char kOpen[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body>";
constexpr char kClose[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
constexpr char kContentType[] = "text/xml; charset=utf-8";

}  // namespace

std::string ReplyText(std::string_view action, std::string_view params_xml) {
  std::string out = kOpen;
  out += "<dispatchResponse><Action>";
  out += Escape(action);
  out += "</Action>";
  out += params_xml;
  out += "</dispatchResponse>";
  out += kClose;
  return out;
}

std::string FaultText(FaultCode code, std::string_view why) {
  std::string out = kOpen;
  out += "<SOAP-ENV:Fault><faultcode>";
  out += code == FaultCode::kClient ? "SOAP-ENV:Client" : "SOAP-ENV:Server";
  out += "</faultcode><faultstring>";
  out += Escape(why);
  out += "</faultstring></SOAP-ENV:Fault>";
  out += kClose;
  return out;
}

bool SetResponse(KelDOMElement transaction, std::string_view text) {
  if (transaction == nullptr) return false;
  KelDOMElement response = transaction.get(KelString("Response"));
  if (response == nullptr) return false;
  for (KelDOMElement old = response.get(KelString("Body")); old != nullptr;
       old = response.get(KelString("Body"))) {
    response.removeChild(old);
  }
  KelBinary body = NewBinary("Body", text);
  if (body == nullptr) return false;
  response.set(body);
  KelDOMElement header = response.get(KelString("Header"));
  if (header == nullptr) header = KelDOMElement(response.set(KelString("Header")));
  if (header == nullptr) return false;
  KelDOMElement type = header.get(KelString("Content-Type"));
  if (type == nullptr) {
    header.set(KelString("Content-Type"), KelString(kContentType));
  } else {
    type.setString(KelString(kContentType));
  }
  return true;
}

}  // namespace envelix

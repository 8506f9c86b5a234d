#include "soap_reply.h"

#include "names.h"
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
  KelDOMElement response = transaction.get(KelKeptName<names::kResponse>());
  if (response == nullptr) return false;
  const KelString& body_name = KelKeptName<names::kBody>();
  for (KelDOMElement old = response.get(body_name); old != nullptr; old = response.get(body_name)) {
    response.removeChild(old);
  }
  KelBinary body = NewBinary("Body", text);
  if (body == nullptr) return false;
  response.set(body);
  const KelString& header_name = KelKeptName<names::kHeader>();
  KelDOMElement header = response.get(header_name);
  if (header == nullptr) header = KelDOMElement(response.set(header_name));
  if (header == nullptr) return false;
  const KelString& type_value = KelKeptName<kContentType>();
  KelDOMElement type = header.get(KelKeptName<names::kContentType>());
  if (type == nullptr) {
    header.set(KelKeptName<names::kContentType>(), type_value);
  } else {
    type.setString(type_value);
  }
  return true;
}

}  // namespace envelix

// The element, header and action names the gateway's request path uses on
// every request, each made once as a library text (see kelobj/kept_name.h).
#pragma once

#include "kelobj/kept_name.h"

namespace soapgate::names {

inline constexpr char kTransaction[] = "Transaction";
inline constexpr char kRequest[] = "Request";
inline constexpr char kResponse[] = "Response";
inline constexpr char kHeader[] = "Header";
inline constexpr char kBody[] = "Body";
inline constexpr char kHttpAction[] = "HttpAction";
inline constexpr char kUri[] = "Uri";
inline constexpr char kHttpVersion[] = "HttpVersion";
inline constexpr char kConnection[] = "Connection";
inline constexpr char kHttpResponse[] = "HttpResponse";
inline constexpr char kSoapBody[] = "SOAP-ENV:Body";
inline constexpr char kDispatch[] = "dispatch";
inline constexpr char kParameters[] = "Parameters";
inline constexpr char kParams[] = "params";
inline constexpr char kDate[] = "Date";
inline constexpr char kServer[] = "Server";
inline constexpr char kContentType[] = "Content-Type";
inline constexpr char kTextXml[] = "text/xml";
// Set by the SOAP service in "Response": the HTTP status its answer goes
// with, and the code of a refusal made by a check before any handler ran.
inline constexpr char kStatus[] = "Status";
inline constexpr char kRefusedCode[] = "RefusedCode";
// The language information of a client that sends language headers.
inline constexpr char kLanguageID[] = "CM:LanguageID";
inline constexpr char kLanguageCharSet[] = "CM:LanguageCharSet";
inline constexpr char kSetLanguageInfo[] = "kastrin.tulvane.connmgr.setlanguageinfo";

}  // namespace soapgate::names

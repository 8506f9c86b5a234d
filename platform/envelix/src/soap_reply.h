// The SOAP 1.1 texts the service answers with, and how they go into the
// transaction's "Response".
//
// A reply:  <SOAP-ENV:Envelope xmlns:SOAP-ENV="..."><SOAP-ENV:Body>
//             <dispatchResponse><Action>name</Action>PARAMS</dispatchResponse>
//           </SOAP-ENV:Body></SOAP-ENV:Envelope>
// A fault:  the same envelope around <SOAP-ENV:Fault> with "faultcode"
//           ("SOAP-ENV:Client" or "SOAP-ENV:Server") and "faultstring".
// Both open with the XML declaration.
//
// Thread-safety: reentrant.
#pragma once

#include <string>
#include <string_view>

#include "kel/kel.h"

namespace envelix {

enum class FaultCode { kClient, kServer };

// `params_xml` (XML text of the answered parameters) is spliced in with
// DeclarePrefixes applied.
std::string ReplyText(std::string_view action, std::string_view params_xml);
// `params_xml` with a declaration, on its first element, of each prefix that
// an element or attribute name in it uses and that element does not declare
// ("xmlns:TVR=\"tvr.dtd\"": the prefix in lower case, as "xmlns:TVX=\"tvx.dtd\""
// is written by the modules). Tools write their answers into the request's
// own parameters, with prefixes of their own and those the client sent,
// declared or not; a namespace-aware client parser refuses an undeclared one.
// "SOAP-ENV" (declared by the envelope), "xml" and "xmlns" are left as they are.
std::string DeclarePrefixes(std::string_view params_xml);
std::string FaultText(FaultCode code, std::string_view why);

// Puts `text` as the binary "Body" of the transaction's "Response" (replacing
// one there) and sets its "Header"/"Content-Type", "Status" 500 for a fault
// (SOAP 1.1's HTTP binding), and "RefusedCode" when `refused_code` (the code
// of a refusal a check made before any handler ran) is not empty; false when
// the transaction has no "Response" or nothing could be made.
bool SetResponse(KelDOMElement transaction, std::string_view text,
                 std::string_view refused_code = {});

}  // namespace envelix

// The element and action names the service reads or writes for every request,
// each made once as a library text (see kelobj/kept_name.h).
#pragma once

#include "kelobj/kept_name.h"

namespace envelix::names {

inline constexpr char kHttpResponse[] = "HttpResponse";
inline constexpr char kRequest[] = "Request";
inline constexpr char kResponse[] = "Response";
inline constexpr char kBody[] = "Body";
inline constexpr char kHeader[] = "Header";
inline constexpr char kContentType[] = "Content-Type";
inline constexpr char kSoapBody[] = "SOAP-ENV:Body";
inline constexpr char kDispatch[] = "dispatch";
inline constexpr char kAction[] = "Action";
inline constexpr char kParameters[] = "Parameters";
inline constexpr char kParams[] = "params";
inline constexpr char kConnection[] = "Connection";
inline constexpr char kObject[] = "Object";
inline constexpr char kXError[] = "TVX:XError";
// Written into "Response" for the gateway: the HTTP status of the answer, and
// the code of a refusal a check made before any handler ran.
inline constexpr char kStatus[] = "Status";
inline constexpr char kRefusedCode[] = "RefusedCode";

}  // namespace envelix::names

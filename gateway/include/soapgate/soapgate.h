// libsoapgate: the gateway between the HTTP stack and the object library's
// SOAP server service.
//
// The host loads the module by path and starts it with SOAPGATEInit, which
// registers HandleURL for "/SOAP" on the HTTP and HTTPS listeners and answers
// the module's bridge dispatcher (null when the module could not start).
// SOAPGATEDestroy deregisters the handler (waiting for calls in flight) and
// removes the dispatcher. Everything else of the gateway happens inside
// HandleURL, once per request, on the stack's request thread.
//
// Thread-safety: SOAPGATEInit and SOAPGATEDestroy run on the host's start and
// stop thread; HandleURL runs on many request threads at once and keeps no
// state between requests.
#pragma once

#include <stdint.h>

#include "webspine/webspine.h"

#define SOAPGATE_API __attribute__((visibility("default")))
// The module's globals are exported, yet its own references bind to its own
// copies; a program that reads them directly fails to link.
#ifdef SOAPGATE_BUILD
#define SOAPGATE_DATA __attribute__((visibility("protected")))
#else
#define SOAPGATE_DATA SOAPGATE_API
#endif

class KelObject;
class KelBinary;

extern "C" {
// The bridge dispatcher ("SOAPGATEDispatcher"); null before SOAPGATEInit and
// after SOAPGATEDestroy.
SOAPGATE_DATA extern KelObject* disp;
// Kept for the host's module interface; always 0.
SOAPGATE_DATA extern int32_t glbThreadGroupID;

SOAPGATE_API void* SOAPGATEInit(void);
SOAPGATE_API int SOAPGATEDestroy(void);
// The "/SOAP" URL handler. Always answers 0; failures reach the client as
// HTTP statuses.
SOAPGATE_API int HandleURL(HTRequest* request);
}

// Result codes of handle_url_helper besides 0.
inline constexpr int kSoapgateNoBody = static_cast<int>(0xEB4ED006);       // no body stream
inline constexpr int kSoapgateNoObject = static_cast<int>(0xEB4ED003);     // parser, writer or stream
inline constexpr int kSoapgateBadEnvelope = static_cast<int>(0xEB4ED005);  // not the expected envelope
// The envelope carries a password ("CM:Password", or a tool's password
// element) but the request did not come over HTTPS.
inline constexpr int kSoapgateCredentialsInClear = static_cast<int>(0xEB4ED050);

// Rewrites the SOAP envelope of one request: parses `body`, sets the single
// "Connection" of "SOAP-ENV:Body"/"dispatch"/"Parameters"/"params" to
// `connection` (adding "params" when missing) and replaces `body` with a new
// stream named "Body" that holds the rewritten envelope. An envelope with more
// than one "dispatch", "Parameters", "params" or "Connection" is refused, and
// so is one that carries a password element when `secure` is false. Answers 0 or
// one of the codes above; `body` is replaced only on success.
SOAPGATE_API int handle_url_helper(KelBinary& body, int32_t connection, bool secure);

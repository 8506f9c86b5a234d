// What the gateway's request path shares between its files: making objects
// through the bridge dispatcher, the transaction's parts, and the two ways a
// request ends (the response from the transaction, or an empty error status).
// Stateless; every function works only on the one request it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kel/kel.h"
#include "webspine/webspine.h"

namespace soapgate {

constexpr int kBinaryClass = 0x40001;
constexpr int kElementClass = 0x40010;
constexpr int kEventClass = 0x400E4;
constexpr int kParserClass = 0x40035;
constexpr int kWriterClass = 0x4011F;

// Statuses of the gateway's own answers.
constexpr int kStatusOk = 200;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusForbidden = 403;
constexpr int kStatusNotFound = 404;
constexpr int kStatusMethodNotAllowed = 405;
constexpr int kStatusTooLarge = 413;
constexpr int kStatusUnsupportedType = 415;
constexpr int kStatusServerError = 500;
constexpr int kStatusUnavailable = 503;
constexpr int kStatusBadVersion = 505;
// Not a wire status: the body is not an envelope the service can take. It goes
// out as 500 (the status for envelope failures) with a SOAP Fault that says so.
constexpr int kStatusBadEnvelope = 1500;
// Not a wire status either: the body is not XML that the parser reads (not
// well-formed, or beyond its limits). It goes out as 500 with its own Fault.
constexpr int kStatusUnreadableEnvelope = 1501;
// Not a wire status either: the envelope is of another SOAP version. It goes
// out as 500 with a VersionMismatch Fault.
constexpr int kStatusVersionMismatch = 1502;

// The event checker's refusal of a caller who lacks the method's right: when
// nobody is logged in on the session, the answer challenges for credentials.
constexpr long kRightDenied = static_cast<int32_t>(0xEB4ED01E);

// Largest request body the gateway reads; the stack in front of it has its
// own cap, which is normally lower.
constexpr size_t kMaxBodyBytes = size_t{1} << 20;

// HTTP versions as the stack numbers them (major << 8 | minor).
constexpr int kHttp09 = 9;
constexpr int kHttp10 = 0x100;
constexpr int kHttp11 = 0x101;

// An object of the class, owned by the gateway's service: made through the
// bridge dispatcher, or by class ID with the owner "soapgate" when there is
// no dispatcher (the module is not started).
KelObject MakeObject(KelObject* bridge, int classID);

// Publishes the event and clears an error that its delivery left on the
// calling thread; what the handlers answered stays in the event.
void PublishAndClear(KelEvent& event);

// The elements that carry a password. Over plain HTTP an envelope that holds
// any of them, anywhere, is refused unread, and no answer ever carries one
// back, whatever method it came from; a tool that takes a password names its
// element here.
constexpr const char* kPasswordElements[] = {
    "CM:Password",
    "VAULTINE:backupVESKFiles",
    "VAULTINE:restoreVESKFiles",
    "GRAFTOR:userPassword",
    "GRAFTOR:sourceTreeUserPassword",
    "GRAFTOR:targetTreeUserPassword",
};

// The names of kPasswordElements as the library's kept texts, made once.
const std::vector<KelString>& PasswordTags();

// What handle_url_helper does, with one more answer: kEnvelopeUnreadable when
// the body does not parse (handle_url_helper answers kSoapgateBadEnvelope
// then), so that the client can be told which of the two is wrong.
constexpr int kEnvelopeUnreadable = 1;
// Another answer of RewriteEnvelope: the envelope declares a namespace other
// than SOAP 1.1's.
constexpr int kEnvelopeVersionMismatch = 2;
int RewriteEnvelope(KelBinary& body, int32_t connection, bool secure);

// Writes the HTTP response from "Response" of the transaction, with the
// status the service asked for ("Status": 500 for a SOAP Fault) or 200; a
// right refused to a request that `mayChallenge` (HTTPS, no credentials
// sent) on a session where nobody is logged in goes out as 401 with a Basic
// challenge, its body unchanged. Answers 0 when the response was sent, else
// the status that the error step must send.
int WriteResponse(HTRequest* request, KelDOMElement& response, int version, bool mayChallenge);

// The error step: the status with an empty body.
void SendError(HTRequest* request, int status);

}  // namespace soapgate

// HandleURL: one HTTP request on "/SOAP" becomes one "Transaction" element,
// handed to the SOAP server service with the action "HttpResponse".
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "gateway.h"
#include "names.h"
#include "soapgate/soapgate.h"
#include "text.h"
#include "tverror.h"

namespace soapgate {
namespace {

// Method names by the stack's method number.
constexpr const char* kMethodNames[] = {"UNKNOWN", "GET",    "HEAD",  "POST",   "OPTIONS",
                                        "PUT",     "DELETE", "TRACE", "CONNECT"};
constexpr int kMethodCount = static_cast<int>(sizeof kMethodNames / sizeof kMethodNames[0]);

const char* MethodName(int method) {
  return kMethodNames[(method >= 0 && method < kMethodCount) ? method : 0];
}

const char* VersionText(int version) {
  switch (version) {
    case kHttp09: return "HTTP/0.9";
    case kHttp10: return "HTTP/1.0";
    case kHttp11: return "HTTP/1.1";
    default: return nullptr;
  }
}

// What the request headers told the gateway.
struct HeaderFacts {
  bool lengthSeen = false;
  AnnouncedLength length;
  bool chunked = false;  // "Transfer-Encoding": the stack joined the chunks
  int languagePos = -1;  // position of "Accept-Language"
  int charsetPos = -1;   // position of "Accept-Charset"
  int typePos = -1;      // position of "Content-Type"
  bool authorization = false;
};

KelDOMElement MakeElement(KelObject* bridge, const KelString& name) {
  KelDOMElement element(MakeObject(bridge, kElementClass));
  if (element != nullptr) element.setNodeName(name);
  return element;
}

// Copies every header into "Request"/"Header" in the stack's order, the
// "Connection" header into "Response"/"Header" as well, and notes the
// headers that the gateway acts on (names compared exactly).
HeaderFacts CopyHeaders(HTRequest* request, KelDOMElement& requestHeader,
                        KelDOMElement& responseHeader) {
  HeaderFacts facts;
  const int count = HT_ReqHdrCount(request);
  for (int pos = 0; pos < count; ++pos) {
    const char* name = HT_ReqHdrNameByPos(request, pos);
    const char* value = HT_ReqHdrValueByPos(request, pos);
    if (name == nullptr || *name == '\0') continue;
    if (value == nullptr) value = "";
    KelString text(value);
    // One child per header, duplicates kept.
    KelDOMElement child(requestHeader.set(KelString(name)));
    if (child != nullptr) child.setString(text);
    if (std::strcmp(name, "Content-Length") == 0) {
      facts.lengthSeen = true;
      facts.length = ParseContentLength(value);
    } else if (std::strcmp(name, "Transfer-Encoding") == 0) {
      facts.chunked = true;
    } else if (std::strcmp(name, "Connection") == 0) {
      responseHeader.set(KelKeptName<names::kConnection>(), text);
    } else if (std::strcmp(name, "Accept-Language") == 0) {
      facts.languagePos = pos;
    } else if (std::strcmp(name, "Accept-Charset") == 0) {
      facts.charsetPos = pos;
    } else if (std::strcmp(name, "Authorization") == 0) {
      facts.authorization = true;
    } else if (std::strcmp(name, "Content-Type") == 0) {
      facts.typePos = pos;
    }
  }
  return facts;
}

// Whether a "Content-Type" value names XML ("text/xml", "application/xml",
// or a type ending in "+xml" such as "application/soap+xml"), parameters
// and case aside. A body declared as anything else is no envelope.
bool IsXmlMediaType(const char* value) {
  std::string type(value == nullptr ? "" : value);
  type = type.substr(0, type.find(';'));
  const size_t first = type.find_first_not_of(" \t");
  const size_t last = type.find_last_not_of(" \t");
  type = first == std::string::npos ? "" : type.substr(first, last - first + 1);
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return type == "text/xml" || type == "application/xml" ||
         (type.size() > 4 && type.compare(type.size() - 4, 4, "+xml") == 0);
}

// The session's connection number (-1 without a session). With
// "Authorization" the session must have an authenticated user: answers the
// error status otherwise, 0 when the request may go on. A login finds no
// session only when the table is full of sessions that may not make way: it
// is told to come back rather than served as nobody.
int ReadSession(HTRequest* request, bool authorization, int32_t* connection) {
  HTSession* session = HT_ReqAcquireSession(request);
  if (session == nullptr) return authorization ? kStatusUnavailable : 0;
  if (authorization) {
    HTUser* user = HTS_AcquireUser(session, request);
    if (user == nullptr) {
      HTS_Release(session);
      return kStatusUnauthorized;
    }
    HTU_Release(user);
  }
  *connection = HTS_GetConnId(session);
  HTS_Release(session);
  return 0;
}

// Hands the client's language headers to the toolbox manager, which keeps
// them with the connection's session. Its answer is not read.
int SendLanguageInfo(KelObject* bridge, HTRequest* request, const HeaderFacts& facts,
                     int32_t connection) {
  KelDOMElement params = MakeElement(bridge, KelKeptName<names::kParams>());
  KelEvent event(MakeObject(bridge, kEventClass));
  if (params == nullptr || event == nullptr) return kStatusServerError;
  params.set(KelKeptName<names::kConnection>(), static_cast<int>(connection));
  if (facts.languagePos >= 0) {
    params.set(KelKeptName<names::kLanguageID>(),
               KelString(HT_ReqHdrValueByPos(request, facts.languagePos)));
  }
  if (facts.charsetPos >= 0) {
    params.set(KelKeptName<names::kLanguageCharSet>(),
               KelString(HT_ReqHdrValueByPos(request, facts.charsetPos)));
  }
  event.setAction(KelKeptName<names::kSetLanguageInfo>());
  event.setParameters(params);
  PublishAndClear(event);
  return 0;
}

// Reads the body whole: exactly `expected` bytes, or with `toEnd` everything
// the stack holds (a chunked body announces no length). Answers 0 or the
// error status.
int ReceiveBody(HTRequest* request, size_t expected, bool toEnd, std::string* body) {
  if (!toEnd && expected > kMaxBodyBytes) return kStatusTooLarge;
  constexpr size_t kBlock = 16 * 1024;
  size_t got = 0;
  try {
    for (;;) {
      const size_t want = toEnd ? kBlock : expected - got;
      if (want == 0) break;
      // One byte beyond the cap is enough to know that the body is too large.
      body->resize(std::min(got + want, kMaxBodyBytes + 1));
      size_t n = body->size() - got;
      if (n == 0 || HT_RecvBuffer(request, body->data() + got, &n) != HT_OK || n == 0) break;
      got += n;
    }
  } catch (const std::bad_alloc&) {
    return kStatusServerError;
  }
  body->resize(got);
  if (got > kMaxBodyBytes) return kStatusTooLarge;
  if (!toEnd && got != expected) return kStatusBadRequest;  // a short body
  return 0;
}

// Builds the "Body" stream of the request from the received envelope.
int AttachBody(HTRequest* request, KelDOMElement& requestElement, const std::string& bytes,
               int32_t connection) {
  KelBinary stream(KelGetObject(kBinaryClass, 0));
  if (stream == nullptr) return kStatusServerError;
  stream.write(reinterpret_cast<signed char*>(const_cast<char*>(bytes.data())), 0,
               static_cast<int>(bytes.size()));
  stream.close();
  const int rc = RewriteEnvelope(stream, connection, HT_ReqIsSecure(request) != 0);
  if (rc == kSoapgateCredentialsInClear) return kStatusForbidden;
  if (rc == kEnvelopeUnreadable) return kStatusUnreadableEnvelope;
  if (rc == kEnvelopeVersionMismatch) return kStatusVersionMismatch;
  if (rc == kSoapgateBadEnvelope) return kStatusBadEnvelope;
  if (rc != 0) return kStatusServerError;
  requestElement.set(stream);
  return 0;
}

// What the response writer needs to know of the request.
struct Served {
  KelDOMElement response;
  int version = 0;
  bool mayChallenge = false;  // HTTPS, and no credentials sent
};

// Steps up to the publication; answers 0 when the transaction was handed to
// the service and the response may be written, else the error status.
int Serve(KelObject* bridge, HTRequest* request, Served* out) {
  // The stack hands over every path that starts with "/SOAP" in any case;
  // only "/SOAP" itself is served, and only to POST.
  const char* path = HT_ReqPath(request);
  if (path == nullptr || std::strcmp(path, "/SOAP") != 0) return kStatusNotFound;
  if (HT_ReqMethod(request) != HT_METHOD_POST) return kStatusMethodNotAllowed;

  KelDOMElement transaction = MakeElement(bridge, KelKeptName<names::kTransaction>());
  KelDOMElement requestElement = MakeElement(bridge, KelKeptName<names::kRequest>());
  KelDOMElement response = MakeElement(bridge, KelKeptName<names::kResponse>());
  if (transaction == nullptr || requestElement == nullptr || response == nullptr) {
    return kStatusServerError;
  }
  KelDOMElement requestHeader(requestElement.set(KelKeptName<names::kHeader>()));
  KelDOMElement responseHeader(response.set(KelKeptName<names::kHeader>()));
  if (requestHeader == nullptr || responseHeader == nullptr) return kStatusServerError;
  transaction.set(requestElement);
  transaction.set(response);

  const int version = HT_ReqVersion(request);
  requestElement.set(KelKeptName<names::kHttpAction>(), KelString(MethodName(HT_ReqMethod(request))));
  requestElement.set(KelKeptName<names::kUri>(), KelString(HT_ReqEncURI(request)));
  const char* versionText = VersionText(version);
  if (versionText == nullptr) return kStatusBadVersion;
  requestElement.set(KelKeptName<names::kHttpVersion>(), KelString(versionText));

  if (version != kHttp09) {
    const HeaderFacts facts = CopyHeaders(request, requestHeader, responseHeader);
    // Credentials travel only over HTTPS; over plain HTTP they are refused
    // before anything checks them.
    if (facts.authorization && HT_ReqIsSecure(request) == 0) return kStatusForbidden;
    if (facts.typePos >= 0 && !IsXmlMediaType(HT_ReqHdrValueByPos(request, facts.typePos))) {
      return kStatusUnsupportedType;
    }
    out->mayChallenge = !facts.authorization && HT_ReqIsSecure(request) != 0;
    int32_t connection = -1;
    if (const int status = ReadSession(request, facts.authorization, &connection); status != 0) {
      return status;
    }
    if ((facts.languagePos >= 0 || facts.charsetPos >= 0) && connection != -1) {
      if (const int status = SendLanguageInfo(bridge, request, facts, connection); status != 0) {
        return status;
      }
    }
    const bool announced = facts.lengthSeen ? facts.length.kind != AnnouncedLength::kNone
                                            : facts.chunked;
    if (announced) {
      if (facts.lengthSeen && facts.length.kind == AnnouncedLength::kNegative) {
        return kStatusBadRequest;
      }
      std::string bytes;
      if (const int status = ReceiveBody(request, facts.length.bytes, !facts.lengthSeen, &bytes);
          status != 0) {
        return status;
      }
      if (!bytes.empty()) {
        if (const int status = AttachBody(request, requestElement, bytes, connection); status != 0) {
          return status;
        }
      }
    }
  }

  if (bridge != nullptr) {
    KelEvent event(bridge->getObject(kEventClass));
    if (event == nullptr) return kStatusServerError;
    event.setAction(KelKeptName<names::kHttpResponse>());
    event.setEventObject(transaction);
    PublishAndClear(event);
  }
  out->response = response;
  out->version = version;
  return 0;
}

}  // namespace
}  // namespace soapgate

extern "C" int HandleURL(HTRequest* request) {
  if (request == nullptr) return 0;
  // One read of the module's dispatcher for the whole request.
  KelObject* bridge = disp;
  int status = 0;
  try {
    soapgate::Served served;
    status = soapgate::Serve(bridge, request, &served);
    if (status == 0) {
      status = soapgate::WriteResponse(request, served.response, served.version,
                                       served.mayChallenge);
    }
  } catch (...) {
    // Nothing here throws by design; an exception must not reach the stack.
    status = soapgate::kStatusServerError;
  }
  if (status != 0) {
    try {
      soapgate::SendError(request, TulvaneMakeError(status));
    } catch (...) {
      // Out of memory even for the error answer: the stack ends the request.
    }
  }
  return 0;
}

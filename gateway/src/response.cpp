// The HTTP response of a request, from what the SOAP server service filled in
// "Response" of the transaction.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway.h"
#include "names.h"
#include "text.h"

namespace soapgate {
namespace {

// The reply body, read whole before any status goes out, so that a body that
// cannot be read still ends in a clean error status.
struct ReplyBody {
  std::unique_ptr<char[]> bytes;
  size_t length = 0;
};

// Measures and reads a stream whole. Answers 0 or an error status.
int ReadStream(KelIOStream& stream, ReplyBody* out) {
  int length = stream.length();
  if (length < 0) {
    // A stream that cannot tell its length is measured through a copy.
    KelBinary copy(KelGetObject(kBinaryClass, 0));
    if (copy == nullptr) return kStatusServerError;
    length = copy.into(stream);
    copy.close();
  }
  stream.close();
  if (length <= 0) return 0;
  out->bytes.reset(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
  if (!out->bytes) return kStatusServerError;
  int got = 0;
  while (got < length) {
    const int n = stream.read(reinterpret_cast<signed char*>(out->bytes.get()), got, length - got);
    if (n <= 0) break;
    got += n;
  }
  if (got != length) return kStatusServerError;
  out->length = static_cast<size_t>(length);
  stream.close();
  return 0;
}

// Measures and reads "Response"/"Body". Answers 0 or an error status.
int ReadReplyBody(KelDOMElement& response, ReplyBody* out) {
  KelIOStream stream(response.get(KelKeptName<names::kBody>()));
  if (stream == nullptr) return 0;
  return ReadStream(stream, out);
}

// Whether the byte can go on an XML name (every byte of a multi-byte
// character counts as one that can).
bool ContinuesName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '-' || c == '_' || c == ':' || c >= 0x80;
}

// Where the first start tag of a password element begins ("<", the name, then
// no further name character or the end of the text), or npos. The parser
// takes no document type declaration, so an element stands in the text only
// as such a tag; a name in text or in another name is none. Most replies
// have none, and go out as they came.
size_t FirstPasswordTag(std::string_view text) {
  size_t first = std::string_view::npos;
  for (const char* element : kPasswordElements) {
    const std::string_view name(element);
    for (size_t at = text.find(name, 1); at != std::string_view::npos && at <= first;
         at = text.find(name, at + 1)) {
      const size_t end = at + name.size();
      if (text[at - 1] == '<' &&
          (end == text.size() || !ContinuesName(static_cast<unsigned char>(text[end])))) {
        first = at - 1;
        break;
      }
    }
  }
  return first;
}

// Takes every password element out of a reply that reads as XML, wherever it
// stands and however many there are: a method answers in the parameters it
// was sent, and the client may have sent any tool's password to any method.
// False, with the body untouched, when the reply cannot be read or written
// again, or nothing would be left of it.
bool RemoveFromTheTree(ReplyBody* body) {
  KelBinary text(KelGetObject(kBinaryClass, 0));
  KelXMLParser parser(KelGetObject(kParserClass, 0));
  if (text == nullptr || parser == nullptr) return false;
  text.write(reinterpret_cast<signed char*>(body->bytes.get()), 0, static_cast<int>(body->length));
  text.close();
  KelDOMDocument document = parser.buildObjects(text);
  KelDOMElement root = document == nullptr ? KelDOMElement() : document.getDocumentElement();
  if (root == nullptr) return false;
  std::vector<KelDOMNode> found;
  for (const KelString& tag : PasswordTags()) {
    if (root.getTagName().equals(tag)) return false;
    KelDOMNodeList list = root.getElementsByTagName(tag);
    const int count = list == nullptr ? 0 : list.getLength();
    for (int i = 0; i < count; ++i) found.push_back(list.item(i));
  }
  if (found.empty()) return true;  // the tags stood in a comment or a CDATA section
  for (KelDOMNode& node : found) {
    KelDOMNode parent = node.getParentNode();
    // One inside another went with the outer one.
    if (parent != nullptr) parent.removeChild(node);
  }
  KelDOMWriter writer(KelGetObject(kWriterClass, 0));
  KelBinary cleaned(KelGetObject(kBinaryClass, 0));
  if (writer == nullptr || cleaned == nullptr) return false;
  KelDOMNode whole(document);
  if (writer.serializeAsXML(whole, cleaned) != 0) return false;
  cleaned.close();
  KelIOStream stream(cleaned);
  ReplyBody out;
  if (ReadStream(stream, &out) != 0) return false;
  *body = std::move(out);
  return true;
}

// No answer carries a password element. A reply that holds one and cannot be
// cleaned through its tree goes out only up to where the first one begins:
// the service ran the request, so its answer says so (a client that read an
// error would send it again), and nothing of that element or after it leaves.
void RemovePasswordElements(ReplyBody* body) {
  if (body->length == 0) return;
  const size_t first = FirstPasswordTag(std::string_view(body->bytes.get(), body->length));
  if (first == std::string_view::npos || RemoveFromTheTree(body)) return;
  body->length = first;
}

bool NameIs(const std::string& name, const char* expected) { return name == expected; }

// Every child of "Response"/"Header" becomes a response header, except the
// first "Date" and the first "Server" (the stack sends its own), every
// "Connection" (the connection belongs to the stack) and "Content-Length"
// (the length is always that of the body actually sent).
void SendHeaders(HTRequest* request, KelDOMElement& header) {
  bool skipDate = header.get(KelKeptName<names::kDate>()) != nullptr;
  bool skipServer = header.get(KelKeptName<names::kServer>()) != nullptr;
  HT_RspAddServerId(request, "KastrinKel", 256);
  for (KelDOMNode node = header.getFirstChild(7); node != nullptr; node = node.getNextSibling(7)) {
    const std::string name = ToUtf8(node.getNodeName());
    if (name.empty()) continue;
    if (skipDate && NameIs(name, "Date")) {
      skipDate = false;
      continue;
    }
    if (skipServer && NameIs(name, "Server")) {
      skipServer = false;
      continue;
    }
    if (NameIs(name, "Connection") || NameIs(name, "Content-Length")) continue;
    KelDOMElement child(node);
    const std::string value = ToUtf8(child.getString());
    HT_RspSetHdrValue(request, name.c_str(), value.c_str());
  }
}

// The realm of the Basic challenge: the toolbox's logins are directory users.
constexpr char kChallenge[] = "Basic realm=\"tulvane\", charset=\"UTF-8\"";

// Whether the request's session has a logged-in user.
bool SessionHasUser(HTRequest* request) {
  HTSession* session = HT_ReqAcquireSession(request);
  if (session == nullptr) return false;
  HTUser* user = HTS_AcquireUser(session, nullptr);
  HTU_Release(user);
  HTS_Release(session);
  return user != nullptr;
}

// The status the service asked for, else 200. A right refused to a caller
// who could log in and has not is a challenge: HTTP stacks that send their
// credentials only when asked for them then do.
int ReplyStatus(HTRequest* request, KelDOMElement& response, bool mayChallenge) {
  int status = kStatusOk;
  KelDOMElement asked = response.get(KelKeptName<names::kStatus>());
  if (asked != nullptr) {
    const long value = std::strtol(ToUtf8(asked.getString()).c_str(), nullptr, 10);
    if (value >= 200 && value <= 599) status = static_cast<int>(value);
  }
  KelDOMElement refused = response.get(KelKeptName<names::kRefusedCode>());
  if (mayChallenge && refused != nullptr &&
      std::strtol(ToUtf8(refused.getString()).c_str(), nullptr, 10) == kRightDenied &&
      !SessionHasUser(request)) {
    HT_RspSetHdrValue(request, "WWW-Authenticate", kChallenge);
    status = kStatusUnauthorized;
  }
  return status;
}

}  // namespace

int WriteResponse(HTRequest* request, KelDOMElement& response, int version, bool mayChallenge) {
  int status = kStatusOk;
  ReplyBody body;
  if (version != kHttp09) {
    if (const int status = ReadReplyBody(response, &body); status != 0) return status;
    RemovePasswordElements(&body);
    KelDOMElement header = response.get(KelKeptName<names::kHeader>());
    if (header == nullptr) return kStatusServerError;
    if (header.get(KelKeptName<names::kContentType>()) == nullptr) {
      header.set(KelKeptName<names::kContentType>(), KelKeptName<names::kTextXml>());
    }
    SendHeaders(request, header);
    status = ReplyStatus(request, response, mayChallenge);
  }
  HT_RspSetContentLength(request, body.length);
  HT_SendHeader(request, status);
  HT_SetIOMode(request, 1, 1);
  if (body.length != 0) HT_SendBuffer(request, body.bytes.get(), body.length);
  HT_SendEndOfContent(request);
  return 0;
}

#define SOAPGATE_FAULT(code, text)                                                            \
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"                                          \
  "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"      \
  "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:" code "</faultcode>"             \
  "<faultstring>" text "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>"

void SendError(HTRequest* request, int status) {
  static constexpr char kShapeFault[] = SOAPGATE_FAULT(
      "Client", "The request body is not a SOAP envelope with exactly one dispatch, Parameters and "
      "Connection element.");
  static constexpr char kUnreadableFault[] = SOAPGATE_FAULT(
      "Client", "The request body is not well-formed XML within the server's limits (document size, "
      "nesting depth, node count, attributes per element and attribute size), or an element or "
      "attribute name in it is not namespace-well-formed (one colon at most, not at either end; "
      "no element in the xmlns prefix).");
  static constexpr char kVersionFault[] = SOAPGATE_FAULT(
      "VersionMismatch",
      "The envelope is not in the SOAP 1.1 namespace "
      "(http://schemas.xmlsoap.org/soap/envelope/), the only version this server speaks.");
  const std::string_view fault = status == kStatusBadEnvelope         ? kShapeFault
                                : status == kStatusUnreadableEnvelope ? kUnreadableFault
                                : status == kStatusVersionMismatch    ? kVersionFault
                                                                      : std::string_view();
  if (!fault.empty()) {
    HT_RspSetHdrValue(request, "Content-Type", "text/xml; charset=utf-8");
    HT_SendHeader(request, kStatusServerError);
    HT_RspSetContentLength(request, fault.size());
    HT_SendBuffer(request, fault.data(), fault.size());
    HT_SendEndOfContent(request);
    return;
  }
  // What a client needs to try again: the one method served, or a login.
  if (status == kStatusMethodNotAllowed) HT_RspSetHdrValue(request, "Allow", "POST");
  if (status == kStatusUnauthorized) HT_RspSetHdrValue(request, "WWW-Authenticate", kChallenge);
  HT_SendHeader(request, status == 0 ? kStatusOk : status);
  HT_RspSetContentLength(request, 0);
  HT_SendEndOfContent(request);
}

#undef SOAPGATE_FAULT

}  // namespace soapgate

// The HTTP response of a request, from what the SOAP server service filled in
// "Response" of the transaction.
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

// Whether the reply's text names a password element at all: most replies
// do not, and go out as they came.
bool NamesAPasswordElement(const ReplyBody& body) {
  const std::string_view text(body.bytes.get(), body.length);
  for (const char* name : kPasswordElements) {
    if (text.find(name) != std::string_view::npos) return true;
  }
  return false;
}

// Takes every password element out of the reply, wherever it stands and
// however many there are: a method answers in the parameters it was sent,
// and the client may have sent any tool's password to any method. Answers 0
// or an error status; a reply that cannot be read or written again is not
// sent at all rather than sent with a password in it.
int RemovePasswordElements(ReplyBody* body) {
  if (body->length == 0 || !NamesAPasswordElement(*body)) return 0;
  KelBinary text(KelGetObject(kBinaryClass, 0));
  KelXMLParser parser(KelGetObject(kParserClass, 0));
  if (text == nullptr || parser == nullptr) return kStatusServerError;
  text.write(reinterpret_cast<signed char*>(body->bytes.get()), 0, static_cast<int>(body->length));
  text.close();
  KelDOMDocument document = parser.buildObjects(text);
  KelDOMElement root = document == nullptr ? KelDOMElement() : document.getDocumentElement();
  if (root == nullptr) return kStatusServerError;
  std::vector<KelDOMNode> found;
  for (const KelString& tag : PasswordTags()) {
    if (root.getTagName().equals(tag)) return kStatusServerError;  // nothing would be left
    KelDOMNodeList list = root.getElementsByTagName(tag);
    const int count = list == nullptr ? 0 : list.getLength();
    for (int i = 0; i < count; ++i) found.push_back(list.item(i));
  }
  if (found.empty()) return 0;  // the names stood in text, not as elements
  for (KelDOMNode& node : found) {
    KelDOMNode parent = node.getParentNode();
    // One inside another went with the outer one.
    if (parent != nullptr) parent.removeChild(node);
  }
  KelDOMWriter writer(KelGetObject(kWriterClass, 0));
  KelBinary cleaned(KelGetObject(kBinaryClass, 0));
  if (writer == nullptr || cleaned == nullptr) return kStatusServerError;
  KelDOMNode whole(document);
  if (writer.serializeAsXML(whole, cleaned) != 0) return kStatusServerError;
  cleaned.close();
  KelIOStream stream(cleaned);
  ReplyBody out;
  if (const int status = ReadStream(stream, &out); status != 0) return status;
  *body = std::move(out);
  return 0;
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

}  // namespace

int WriteResponse(HTRequest* request, KelDOMElement& response, int version) {
  ReplyBody body;
  if (version != kHttp09) {
    if (const int status = ReadReplyBody(response, &body); status != 0) return status;
    if (const int status = RemovePasswordElements(&body); status != 0) return status;
    KelDOMElement header = response.get(KelKeptName<names::kHeader>());
    if (header == nullptr) return kStatusServerError;
    if (header.get(KelKeptName<names::kContentType>()) == nullptr) {
      header.set(KelKeptName<names::kContentType>(), KelKeptName<names::kTextXml>());
    }
    SendHeaders(request, header);
  }
  HT_RspSetContentLength(request, body.length);
  HT_SendHeader(request, kStatusOk);
  HT_SetIOMode(request, 1, 1);
  if (body.length != 0) HT_SendBuffer(request, body.bytes.get(), body.length);
  HT_SendEndOfContent(request);
  return 0;
}

#define SOAPGATE_FAULT(text)                                                            \
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"                                          \
  "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"      \
  "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode>"               \
  "<faultstring>" text "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>"

void SendError(HTRequest* request, int status) {
  static constexpr char kShapeFault[] = SOAPGATE_FAULT(
      "The request body is not a SOAP envelope with exactly one dispatch, Parameters and "
      "Connection element.");
  static constexpr char kUnreadableFault[] = SOAPGATE_FAULT(
      "The request body is not well-formed XML within the server's limits (document size, "
      "nesting depth, node count, attributes per element and attribute size), or an element or "
      "attribute name in it is not namespace-well-formed (one colon at most, not at either end; "
      "no element in the xmlns prefix).");
  if (status == kStatusBadEnvelope || status == kStatusUnreadableEnvelope) {
    const bool unreadable = status == kStatusUnreadableEnvelope;
    const char* fault = unreadable ? kUnreadableFault : kShapeFault;
    const size_t length = unreadable ? sizeof kUnreadableFault - 1 : sizeof kShapeFault - 1;
    HT_RspSetHdrValue(request, "Content-Type", "text/xml; charset=utf-8");
    HT_SendHeader(request, kStatusServerError);
    HT_RspSetContentLength(request, length);
    HT_SendBuffer(request, fault, length);
    HT_SendEndOfContent(request);
    return;
  }
  HT_SendHeader(request, status == 0 ? kStatusOk : status);
  HT_RspSetContentLength(request, 0);
  HT_SendEndOfContent(request);
}

#undef SOAPGATE_FAULT

}  // namespace soapgate

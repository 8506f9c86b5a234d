// Fuzz target: an HTTP request body through the gateway to a stand-in SOAP
// service. The first byte picks how the request arrives (HTTPS or not, with
// a session or not, chunked or with a length, a short body, a reply of
// unknown length, the rest raw or wrapped in an envelope as parameters).
// Whatever the bytes, the request must end in one complete response with an
// expected status, every session given back, and a forwarded envelope must
// carry exactly the session's connection and, over plain HTTP, no password.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_service.h"
#include "fake_webspine.h"
#include "gateway.h"
#include "soapgate/soapgate.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Whether the text holds a start tag of a password element, as a parser reads
// one: "<", the name, and no further name character.
bool HoldsPasswordTag(const std::string& text) {
  for (const char* name : soapgate::kPasswordElements) {
    const std::string tag = std::string("<") + name;
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
      const size_t end = at + tag.size();
      if (end == text.size()) return true;
      const unsigned char c = static_cast<unsigned char>(text[end]);
      if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c < 0x80) return true;
    }
  }
  return false;
}

gwtest::FakeService* Service() {
  static gwtest::FakeService* service = [] {
    SOAPGATEInit();
    return new gwtest::FakeService();
  }();
  return service;
}

}  // namespace

// Without corpus arguments of its own (the bounded run in the tests), the
// target starts from the seeds and the dictionary beside this file and keeps
// what it finds in the build tree.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if ((*argv)[i][0] != '-') return 0;
  }
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.push_back(const_cast<char*>("-dict=" SOAPGATE_FUZZ_DICT));
  args.push_back(const_cast<char*>(SOAPGATE_FUZZ_CORPUS));
  args.push_back(const_cast<char*>(SOAPGATE_FUZZ_SEEDS));
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool secure = flags & 1;
  const bool withSession = flags & 2;
  const bool chunked = flags & 4;
  const bool shortBody = flags & 8;
  const bool unknownLength = flags & 16;
  if (flags & 32) {
    payload = "<SOAP-ENV:Envelope><SOAP-ENV:Body><dispatch><Action>a.b</Action><Parameters>" +
              payload + "</Parameters></dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  }

  gwtest::FakeService* service = Service();
  service->Clear();
  service->Answer([&](KelDOMElement& transaction) {
    gwtest::SetReplyBody(transaction, payload.substr(0, 64), unknownLength);
  });

  HTSession session;
  session.connection = 41;
  HTRequest r;
  r.secure = secure;
  r.session = withSession ? &session : nullptr;
  r.body = payload;
  if (chunked) {
    r.headers.emplace_back("Transfer-Encoding", "chunked");
  } else {
    r.headers.emplace_back("Content-Length", std::to_string(payload.size() + (shortBody ? 1 : 0)));
  }
  Check(HandleURL(&r) == 0);

  Check(r.ended && r.callsAfterEnd == 0 && r.lengthSet && r.responseBody.size() == r.length);
  Check(session.references == 0 && session.userReferences == 0);
  Check(r.status == 200 || r.status == 400 || r.status == 403 || r.status == 413 ||
        r.status == 500);
  auto transactions = service->Transactions();
  Check(transactions.size() == (r.status == 200 ? 1u : 0u));
  if (r.status != 200) return 0;
  // The reply goes out as the service wrote it, unless it holds a password
  // element: then without any.
  const std::string reply = payload.substr(0, 64);
  Check(HoldsPasswordTag(reply) ? !HoldsPasswordTag(r.responseBody) : r.responseBody == reply);
  if (!transactions[0].hasRequestBody) return 0;

  KelDOMElement root = gwtest::ParseXml(transactions[0].requestBody);
  Check(root != nullptr);
  KelDOMElement params = root.get(KelString("SOAP-ENV:Body"))
                             .get(KelString("dispatch"))
                             .get(KelString("Parameters"))
                             .get(KelString("params"));
  Check(params != nullptr);
  KelDOMElement connection = params.get(KelString("Connection"));
  Check(connection != nullptr && params.get(KelString("Connection"), 1) == nullptr);
  Check(connection.getInteger() == (withSession ? 41 : -1));
  if (!secure) {
    for (const char* name : soapgate::kPasswordElements)
      Check(root.getElementsByTagName(KelString(name)).getLength() == 0);
  }
  return 0;
}

// Request bodies straight into the service, as the gateway hands them over:
// whatever the bytes, the service answers with a well-formed reply or Fault,
// and every method event it publishes is owned by "Envelix".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kel/kel.h"
#include "service.h"
#include "soap_client.h"
#include "session_table.h"

namespace {

class NoSessions final : public envelix::SessionTable {
 public:
  bool Alive(int32_t) override { return false; }
  void* Hold(int32_t) override { return nullptr; }
  void Release(void*) override {}
};

// Answers one method, so that replies are written too.
class Echo : public KelObject {
 public:
  Echo() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {}
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& ev) override {
    if (ev.getOwner() != KelNameToTag("Envelix")) abort();
    KelDOMElement p = ev.getParameters();
    if (p != nullptr) p.set(KelString("Echoed"), KelString("yes"));
  }
};

void Setup() {
  static bool done = [] {
    Kel::init(0, 2, nullptr);
    static NoSessions sessions;
    envelix::Settings s;
    s.poll_timeout_s = 0;  // a poll must not wait
    static envelix::Service* service = new envelix::Service(s, &sessions);
    static Echo* echo = new Echo;
    KelProcess::getDispatcher().subscribe(*service, KelNameToTag("HttpResponse"));
    KelProcess::getDispatcher().subscribe(*echo, KelNameToTag("fuzz.tool.echo"));
    return true;
  }();
  (void)done;
}

}  // namespace

// The first byte picks how the rest reaches the service: as the whole body,
// as the content of "params" of a well-formed envelope, or as its "Action",
// so that the fuzzer reaches the method path without learning SOAP first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string body;
  switch (data[0] % 4) {
    case 0: body = rest; break;
    case 1: body = envelix::Envelope("fuzz.tool.echo", 3, rest); break;
    case 2: body = envelix::Envelope(rest, 3); break;
    default: body = envelix::Envelope("envelix.poll", 3, rest); break;
  }
  envelix::SoapResult r = envelix::PostEnvelope(body);
  if (r.body.rfind(envelix::kReplyOpen, 0) != 0) abort();
  if (envelix::ParseXml(r.body) == nullptr) abort();  // every answer is well-formed
  if (r.content_type.empty()) abort();
  return 0;
}

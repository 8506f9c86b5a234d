/*
 * Turns lambdas into the plain functions that URL registration takes: Handle stores a lambda in a
 * global slot and registers the template instance of the same index, which calls that slot. SetUp
 * starts the stack and reads back the ports it got. TearDown stops the stack before it deregisters
 * the handlers and empties the slots they call.
 */
#include "server_fixture.h"

#include "test_cert.h"

namespace wstest {
namespace {

constexpr int kSlots = 4;
std::function<void(HTRequest*)> g_slots[kSlots];

template <int N>
int Slot(HTRequest* request) {
  g_slots[N](request);
  return 0;
}

constexpr HTURLHandler kSlotHandlers[kSlots] = {Slot<0>, Slot<1>, Slot<2>, Slot<3>};

}  // namespace

void ServerTest::SetUp() {
  const TestCert& cert = GetTestCert();
  WsConfig config{};
  config.http_port = 0;
  config.https_port = 0;
  config.cert_file = cert.cert_file.c_str();
  config.key_file = cert.key_file.c_str();
  config.max_body = kTestBodyCap;
  config.session_idle_ms = 60000;
  // Runs after the defaults are set, so a derived fixture can replace any of them: ExpiryTest
  // turns 60000 ms into 150.
  Configure(&config);
  ASSERT_EQ(WS_Start(&config), HT_OK);
  ASSERT_EQ(WS_GetPort(WS_LISTENER_HTTP, &http_port_), HT_OK);
  ASSERT_EQ(WS_GetPort(WS_LISTENER_HTTPS, &https_port_), HT_OK);
}

void ServerTest::TearDown() {
  EXPECT_EQ(WS_Stop(), HT_OK);
  for (const auto& [path, handler] : registered_) DeregisterURLHandler(path.c_str(), handler);
  for (auto& slot : g_slots) slot = nullptr;
}

HTURLHandler ServerTest::Handle(const std::string& path, std::function<void(HTRequest*)> fn,
                                unsigned flags) {
  const size_t n = registered_.size();
  if (n >= kSlots) {
    ADD_FAILURE() << "too many handlers";
    return nullptr;
  }
  // The slot is filled before the path is registered, because the running stack could call the
  // handler from then on.
  g_slots[n] = std::move(fn);
  EXPECT_EQ(RegisterURLHandler(nullptr, path.c_str(), flags, kSlotHandlers[n], nullptr, 0), HT_OK);
  registered_.emplace_back(path, kSlotHandlers[n]);
  return kSlotHandlers[n];
}

std::unique_ptr<Client> ServerTest::Http() const { return std::make_unique<Client>(http_port_); }

std::unique_ptr<Client> ServerTest::Https() const {
  return std::make_unique<Client>(https_port_, GetTestCert().cert_pem);
}

void Reply(HTRequest* request, int status, const std::string& body) {
  HT_RspSetContentLength(request, body.size());
  HT_SendHeader(request, status);
  HT_SendBuffer(request, body.data(), body.size());
  HT_SendEndOfContent(request);
}

}  // namespace wstest

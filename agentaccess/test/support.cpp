/*
 * Clears the layer's global agent pointers, counters and flags around each test, so that none
 * inherits an attachment, and collects the layer's output in two vectors.
 */
#include "support.h"

#include <cstdarg>

#include "../src/layer_state.h"

namespace support {

std::vector<int> messages;
std::vector<std::string> debugs;

namespace {
void Xmit(int message, const char*, ...) { messages.push_back(message); }
void Debug(const char* text, const char*, ...) { debugs.push_back(text); }

struct Started : ::testing::Environment {
  void SetUp() override { ASSERT_EQ(0, schemaInit(nullptr, nullptr)); }
  void TearDown() override { schemaExit(); }
};
// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// object.
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Started);
}  // namespace

void FakeAgentTest::SetUp() {
  fake::Reset();
  messages.clear();
  debugs.clear();
  SetAccessOutput(Xmit, Debug);
  CIA = nullptr;
  SMI = nullptr;
  NB = nullptr;
  RegisteredCIAVersion = 0;
  access_detail::refCount = 0;
  Busy = lock = WeAreTransacting = DSAClientCount = threadErr = 0;
  QuitNow = 0;
}

void FakeAgentTest::TearDown() {
  CIA = nullptr;
  access_detail::refCount = 0;
  SetAccessOutput(nullptr, nullptr);
}

void FakeAgentTest::Attach() {
  ASSERT_EQ(0, orqAcquireLock());
  // Drops the calls made while attaching, so a test counts only its own.
  fake::calls.clear();
}

}  // namespace support

// The deliverable itself: the host finds GlossarInit and GlossarDestroy by
// name in libglossar.so, and the module then answers events.
#include <gtest/gtest.h>

#include "kel/kel.h"
#include "pmx/pmx.h"
#include "test_util.h"

namespace {

// Loads the built module as a host would, resolves its start and stop functions by name, and
// starts it. It then registers a built-in table, opens a session and requests a message purely
// through published events, stops the module and repeats the last request to show that no one
// answers.
TEST(Module, StartsByNameAnswersEventsAndStops) {
  Pmx_ModHandle_t* module = nullptr;
  ASSERT_EQ(Pmx_ModLoad(GLOSSAR_MODULE_PATH, &module), 0);
  void* init = nullptr;
  void* destroy = nullptr;
  ASSERT_EQ(Pmx_ModResolveSym(module, "GlossarInit", &init), 0);
  ASSERT_EQ(Pmx_ModResolveSym(module, "GlossarDestroy", &destroy), 0);
  ASSERT_NE(reinterpret_cast<void* (*)()>(init)(), nullptr);

  KelDOMElement opened = glossartest::Publish("kastrin.glossar.registerBuiltInMsgTable", [](KelDOMElement& p) {
    p.set(KelString("GLSMGR:ModuleName"), KelString("tool"));
    // The table travels as its address in a number, which works because publisher and module share
    // one process.
    p.set(KelString("GLSMGR:BuiltInMsgTable"), reinterpret_cast<long>(&glossartest::kToolTable));
  }, "mendkit");
  EXPECT_EQ(glossartest::ErrorOf(opened), 0);
  KelDOMElement session = glossartest::Publish("kastrin.glossar.openSession", [](KelDOMElement& p) {
    p.set(KelString("GLSMGR:ModuleName"), KelString("tool"));
    p.set(KelString("GLSMGR:LangID"), KelString("en"));
    p.set(KelString("GLSMGR:CharSet"), KelString("UTF-8"));
  });
  ASSERT_EQ(glossartest::ErrorOf(session), 0);
  long handle = session.get(KelString("GLSMGR:LMSessionH")).getLong();
  KelDOMElement message = glossartest::Publish("kastrin.glossar.requestMessage", [&](KelDOMElement& p) {
    p.set(KelString("GLSMGR:LMSessionH"), handle);
    p.set(KelString("GLSMGR:MessageID"), 1L);
  });
  EXPECT_EQ(glossartest::TextOf(message.get(KelString("GLSMGR:Message"))), "Built-in one");

  reinterpret_cast<void (*)()>(destroy)();
  // Stopped: nobody answers any more.
  KelDOMElement after = glossartest::Publish("kastrin.glossar.requestMessage", [&](KelDOMElement& p) {
    p.set(KelString("GLSMGR:LMSessionH"), handle);
    p.set(KelString("GLSMGR:MessageID"), 1L);
  });
  EXPECT_EQ(after.get(KelString("GLSMGR:Message")), nullptr);
  // An event nobody handles carries no error either, so this 0 means silence; the missing message
  // above is what proves the stop.
  EXPECT_EQ(glossartest::ErrorOf(after), 0);
  Pmx_ModUnload(module);
}

}  // namespace

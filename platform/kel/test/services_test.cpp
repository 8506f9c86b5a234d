// A configuration committed as user settings loads the services it declares
// from the library directory and subscribes them; stopping unloads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kel/debug.h"
#include "kel/kel.h"

namespace {

// Builds a service configuration as XML text, commits it and judges the result by two signs: the
// count that a published ping brings back, and the line the service logs as it ends. The parsed
// root is taken out of its document, so it is committed as an element standing alone. The steps
// depend on their order, because the service's count carries on from one ping to the next.
KelDOMElement ParseConfig(const std::string& text) {
  KelBinary b(KelGetObject(0x40001, 0));
  b.write(KelString(text.c_str()));
  b.close();
  KelXMLParser parser(KelGetObject(0x40035, 0));
  KelDOMDocument doc = parser.buildObjects(b);
  KelDOMElement root = doc.getDocumentElement();
  doc.removeChild(root);
  return root;
}

// The name serves as the element name and as the text of its Name child, so an entry can be found
// by tag and then checked by text.
std::string ServiceEntry(const char* name, const char* library) {
  return std::string("<") + name + " dt=\"Service\"><Name>" + name + "</Name><Library>" + library +
         "</Library><InitializeFunctionName>KelTestServiceInit</InitializeFunctionName>"
         "<DestroyFunctionName>KelTestServiceDestroy</DestroyFunctionName><Preload/>"
         "<Subscribe><Action><kastrin.test.svc.ping/></Action></Subscribe></" + name + ">";
}

long Ping() {
  KelEvent ev(KelGetObject(0x400E4, 0));
  ev.setAction(KelString("kastrin.test.svc.ping"));
  KelDOMElement params(KelGetObject(0x40010, 0));
  ev.setParameters(params);
  ev.publish();
  KelDOMElement pong = ev.getParameters().get(KelString("pong"));
  // A service that answered has put at least 1 here by the time publish returns, so -1 can only
  // mean that nobody answered.
  return pong == nullptr ? -1 : pong.getInteger();
}

bool Logged(const std::string& text) {
  auto lines = KelDebugRecentLog();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(Services, CommittedConfigurationLoadsAndStopUnloads) {
  ASSERT_EQ(Kel::init(0, 2, nullptr), 0);
  KelDOMElement root = ParseConfig(
      "<Kel dt=\"Configuration\"><Debugger><NameTable/></Debugger><Services dt=\"Services\">" +
      ServiceEntry("KelTest", "libkeltestservice.so") +
      // A library named with a directory part is never loaded.
      ServiceEntry("Escaping", "../lib/libkeltestservice.so") +
      ServiceEntry("Absent", "libnosuchservice.so") + "</Services></Kel>");
  ASSERT_TRUE(root != nullptr);
  KelConfiguration config = KelProcess::getConfiguration();
  ASSERT_TRUE(config != nullptr);
  EXPECT_EQ(config.commitUserSettings(KelXPointer(), root), 2);  // two could not load

  EXPECT_EQ(Ping(), 1);  // exactly one service answers
  EXPECT_EQ(Ping(), 2);
  KelDOMElement services = KelServices(KelProcess::getServices());
  KelDOMElement entry = services.get(KelNameToTag("KelTest"));
  ASSERT_TRUE(entry != nullptr);
  EXPECT_TRUE(entry.get(KelString("Name")).getString().equals(KelString("KelTest")));

  // Committing again keeps the loaded service.
  config.commitUserSettings(KelXPointer(), root);
  // The count is held in the service object and starts at 0, so 3 rather than 1 shows that the
  // second commit made no new object.
  EXPECT_EQ(Ping(), 3);

  Kel::destroy();
  EXPECT_TRUE(Logged("keltestservice destroyed"));
  EXPECT_EQ(Ping(), -1);
  KelProcess::getCurrThread()->clearErrors();
}

}  // namespace

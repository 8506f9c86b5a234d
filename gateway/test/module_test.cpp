// The module's start without a module handle of its own, and its answer to
// the object library's information-list request.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fake_service.h"
#include "fake_webspine.h"
#include "kel/debug.h"
#include "kel/service_module.h"
#include "soapgate/soapgate.h"

namespace gwtest {
namespace {

TEST(ModuleTest, StartsWithoutServingWhenItHasNoModuleHandle) {
  // This test program is not libsoapgate.so, so the module's handle is not found.
  void* bridge = SOAPGATEInit();
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(bridge, static_cast<void*>(disp));
  EXPECT_TRUE(fakews::Registrations().empty());
  auto log = KelDebugRecentLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "ERROR: Pmx_ModGetHandle failed.\n"), log.end());
  SOAPGATEDestroy();
  EXPECT_EQ(disp, nullptr);
}

TEST(ModuleTest, AnswersTheInformationListWithFourItems) {
  ASSERT_NE(SOAPGATEInit(), nullptr);
  KelDOMElement params = KelRequestInformationList(KelNameToTag("soapgate"));
  ASSERT_NE(params, nullptr);
  KelDOMElement holder = params.get(0x40023);
  ASSERT_NE(holder, nullptr);
  KelList list(holder.getFirstChild(7));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list.size(), 4);
  const char* labels[] = {"Demo Service", "DLL", "Init Func", "Destroy Func"};
  for (int i = 0; i < 4; ++i) {
    KelDOMElement item = list.elementAt(i);
    EXPECT_EQ(Utf8(item.getNodeName()), "Item");
    EXPECT_EQ(Utf8(item.getString(KelString("Demo"))), labels[i]);
    EXPECT_NE(item.get(KelString("Value")), nullptr);
  }
  SOAPGATEDestroy();
  EXPECT_EQ(KelRequestInformationList(KelNameToTag("soapgate")), nullptr)
      << "the class is unregistered at stop";
}

}  // namespace
}  // namespace gwtest

#include "tool_init.h"

#include <gtest/gtest.h>

#include "unit_world.h"

namespace toolharness {

void CheckVersionRule(const ToolEntry& tool, const std::vector<VersionCase>& cases,
                      const std::function<void(const std::string& label)>& started,
                      const std::function<bool()>& answered) {
  for (const VersionCase& c : cases) {
    const std::string label = c.manager != nullptr ? c.manager : "(null)";
    // 99 is neither kToolHandle nor 0, so the checks can tell a handle left alone from one that
    // was set or zeroed.
    uint64_t handle = 99;
    EXPECT_EQ(tool.init(UnitModule(), c.manager, c.offered, &handle), c.result) << label;
    if (c.result == tool.ok) {
      EXPECT_EQ(handle, kToolHandle) << label;
      started(label);
      tool.destroy();
    } else {
      // Nothing was started, so the handle is untouched.
      EXPECT_EQ(handle, 99u) << label;
    }
    EXPECT_FALSE(answered()) << label;
  }
}

void CheckRefusedRegistration(const ToolEntry& tool, const std::function<bool()>& answered) {
  UnitManager().refuseRegistration = true;
  uint64_t handle = 99;
  EXPECT_EQ(tool.init(UnitModule(), "1.0", nullptr, &handle), tool.notRegistered);
  UnitManager().refuseRegistration = false;
  EXPECT_EQ(handle, 0u);
  EXPECT_FALSE(answered());
}

void CheckListActionIgnored(KelObject& realDispatcher) {
  KelEvent list(KelGetObject(0x400e4, 0));
  list.setAction(262259);
  KelDOMElement params(list.getObject(0x40010));
  params.setNodeName(KelString("params"));
  list.setParameters(params);
  realDispatcher.eventHandler(list);
  EXPECT_EQ(list.getParameters().get(KelString("TVX:XError")), nullptr);
}

}  // namespace toolharness

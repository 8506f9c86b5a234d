// The veto of the server's change events during a repair bracket.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "tree/agent.h"

namespace mendtest {
namespace {

class Veto : public ToolTest {};

int32_t Other(uint32_t, uint64_t, void*, uint32_t) { return 0; }

// Raised as a server thread raises it, on a thread of its own.
int RaiseOnAnotherThread(uint32_t type) {
  int answer = 0;
  std::thread server([&] { answer = DDSRaiseEvent(type, nullptr, 0); });
  server.join();
  return answer;
}

TEST_F(Veto, NestedBracketsRegisterOnce) {
  EXPECT_EQ(RaiseOnAnotherThread(105), 0);
  ASSERT_EQ(mendkit::StartEventRejection(), 0);
  ASSERT_EQ(mendkit::StartEventRejection(), 0);
  EXPECT_EQ(RaiseOnAnotherThread(105), DDS_ERR_CHANGE_REFUSED);
  EXPECT_EQ(RaiseOnAnotherThread(59), DDS_ERR_CHANGE_REFUSED);
  EXPECT_EQ(RaiseOnAnotherThread(60), 0);  // not a change event of the list
  mendkit::StopEventRejection();
  EXPECT_EQ(RaiseOnAnotherThread(208), DDS_ERR_CHANGE_REFUSED);
  mendkit::StopEventRejection();
  EXPECT_EQ(RaiseOnAnotherThread(208), 0);
  // The total stays readable after the bracket, until the next one opens.
  EXPECT_EQ(mendkit::NumEventsRejected(), 3u);
  EXPECT_EQ(mendkit::StopEventRejection(), 0);  // without a bracket: nothing
  ASSERT_EQ(mendkit::StartEventRejection(), 0);
  EXPECT_EQ(mendkit::NumEventsRejected(), 0u);
  mendkit::StopEventRejection();
}

// The count's own two calls, as the handler and the outermost start use them.
TEST_F(Veto, RejectedCountAddsAndResets) {
  mendkit::ResetEventsRejected();
  mendkit::EventRejected(105);
  mendkit::EventRejected(59);
  EXPECT_EQ(mendkit::NumEventsRejected(), 2u);
  mendkit::ResetEventsRejected();
  EXPECT_EQ(mendkit::NumEventsRejected(), 0u);
}

TEST_F(Veto, RefusedFifthRegistrationLeavesNone) {
  // The fifth type of the list (104) refused: the server already holds the
  // veto's handler for it under the same priority.
  ASSERT_EQ(DDSRegisterForEvent(nullptr, 0, 104, 0, mendkit::VetoHandler()), 0);
  EXPECT_NE(mendkit::StartEventRejection(), 0);
  // The four registered before it are gone again: nothing vetoes after the
  // failed start.
  for (uint32_t type : {59u, 65u, 82u, 103u, 105u}) {
    EXPECT_EQ(RaiseOnAnotherThread(type), 0) << type;
  }
  ASSERT_EQ(DDSUnRegisterForEvent(0, 104, mendkit::VetoHandler()), 0);
  // The start failed, so no bracket is open; a later start registers them
  // all and its stop removes them all.
  ASSERT_EQ(mendkit::StartEventRejection(), 0);
  EXPECT_EQ(RaiseOnAnotherThread(103), DDS_ERR_CHANGE_REFUSED);
  EXPECT_EQ(RaiseOnAnotherThread(104), DDS_ERR_CHANGE_REFUSED);
  mendkit::StopEventRejection();
  for (uint32_t type : {59u, 103u, 104u, 105u, 208u}) {
    EXPECT_EQ(RaiseOnAnotherThread(type), 0) << type;
  }
  EXPECT_EQ(DDSRegisterForEvent(nullptr, 0, 103, 0, Other), 0);
  EXPECT_EQ(DDSUnRegisterForEvent(0, 103, Other), 0);
}

// A row the tool's end could not unregister stays the server's, and the
// library stays loaded for it: the next load knows the row and starts.
TEST_F(Veto, RowKeptAtToolEndIsKnownToTheNextLoad) {
  ASSERT_EQ(mendkit::StartEventRejection(), 0);
  // The server lets go of 105 behind the tool's back, so the end's
  // unregistration of it fails, then holds it again as it did.
  ASSERT_EQ(DDSUnRegisterForEvent(0, 105, mendkit::VetoHandler()), 0);
  mendkit::ExitMNLEvents();
  EXPECT_TRUE(mendkit::VetoPinned());
  ASSERT_EQ(DDSRegisterForEvent(nullptr, 0, 105, 0, mendkit::VetoHandler()), 0);
  ASSERT_EQ(mendkit::InitMNLEvents(nullptr), 0);
  ASSERT_EQ(mendkit::StartEventRejection(), 0);
  EXPECT_EQ(RaiseOnAnotherThread(105), DDS_ERR_CHANGE_REFUSED);
  mendkit::StopEventRejection();
  EXPECT_EQ(RaiseOnAnotherThread(105), 0);
  EXPECT_EQ(RaiseOnAnotherThread(59), 0);
}

TEST_F(Veto, ToolEndUnregistersAnOpenBracket) {
  // The library, once kept loaded for a row, stays kept for the process.
  const bool kept = mendkit::VetoPinned();
  ASSERT_EQ(mendkit::StartEventRejection(), 0);
  mendkit::ExitMNLEvents();
  EXPECT_EQ(RaiseOnAnotherThread(105), 0);
  EXPECT_EQ(mendkit::VetoPinned(), kept);
  ASSERT_EQ(mendkit::InitMNLEvents(nullptr), 0);
}

}  // namespace
}  // namespace mendtest

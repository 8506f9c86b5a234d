/*
 * Opens and closes the local agent and checks which event handlers run, in what order, and what
 * their answers change. Handlers are plain functions without a context of their own, so they
 * report into the shared calls list, which the tests compare with expected strings. Opening
 * notifies handlers in phase 0, when the state has already changed; closing asks them in phase 1,
 * and a non-zero answer refuses it. The agent and its registrations outlive a test, so the fixture
 * closes an agent left open before each test and removes the handlers afterwards.
 */
#include "tree/agent.h"
#include "tree/codes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace {

// Written without a lock, so handlers that record here must run on the test's own thread. The
// handler that runs on a second thread uses atomics instead.
std::vector<std::string> calls;
int32_t vetoAnswer = 0;

// Leaves entries such as "A53/0", event type and then phase. It reads the phase through data, so
// it may be registered only for events that carry a DDSAgentEventData.
int32_t recordA(uint32_t type, uint64_t, void* data, uint32_t size) {
  auto* d = static_cast<DDSAgentEventData*>(data);
  EXPECT_EQ(sizeof(DDSAgentEventData), size);
  calls.push_back("A" + std::to_string(type) + "/" + std::to_string(d->phase));
  return 0;
}
int32_t recordB(uint32_t type, uint64_t, void*, uint32_t) {
  calls.push_back("B" + std::to_string(type));
  return 0;
}
// Answers vetoAnswer only while closing and 0 in any other phase, so its answer never depends on
// vetoAnswer when the agent opens.
int32_t veto(uint32_t, uint64_t, void* data, uint32_t) {
  auto* d = static_cast<DDSAgentEventData*>(data);
  calls.push_back("veto/" + std::to_string(d->phase));
  return d->phase == DDS_AGENT_PHASE_CLOSING ? vetoAnswer : 0;
}
// Answers non-zero in every phase.
int32_t complains(uint32_t, uint64_t, void* data, uint32_t) {
  auto* d = static_cast<DDSAgentEventData*>(data);
  calls.push_back("complains/" + std::to_string(d->phase));
  return -699;
}
// Reads the agent's state from inside the open event, as the host's
// configuration handler does.
int32_t readsState(uint32_t, uint64_t, void*, uint32_t) {
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  calls.push_back("state " + std::to_string(state));
  return 0;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    vetoAnswer = 0;
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    // A test may end with the agent open, and the next open would then answer
    // DS_ERR_ALREADY_EXISTS. TearDown has removed the handlers by now, so none of them can refuse
    // this close.
    if (state == DDS_AGENT_STATE_OPEN) ASSERT_EQ(0, DDSCloseLocalAgent());
  }
  // A registration is found by its priority too, so each handler is tried at every priority the
  // tests use. Most of these calls find nothing, and their status is ignored.
  void TearDown() override {
    for (auto h : {recordA, recordB, veto, readsState, complains})
      for (uint32_t p = 0; p < 3; ++p) DDSUnRegisterForEvent(p, DDS_EVENT_AGENT_OPEN, h);
  }
};

TEST(AgentLayout, PhaseFieldSitsAtByteOffset24) {
  // Handlers receive the event as an untyped pointer and a size, so both sides must agree on where
  // the phase lies.
  EXPECT_EQ(24u, offsetof(DDSAgentEventData, phase));
}

TEST_F(AgentTest, StateAndTreeName) {
  ASSERT_EQ(0, TreeAgentSetTreeName("SAMPLE_TREE"));
  char name[44];
  uint32_t state = 0;
  ASSERT_EQ(0, DDSGetLocalAgentInfo(&state, name));
  EXPECT_EQ(static_cast<uint32_t>(DDS_AGENT_STATE_CLOSED), state);
  EXPECT_STREQ("SAMPLE_TREE", name);
  // 32 characters is the longest name: 33 and the empty name are refused, and exactly 32 is
  // accepted.
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeAgentSetTreeName(std::string(33, 'T').c_str()));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeAgentSetTreeName(""));
  EXPECT_EQ(0, TreeAgentSetTreeName(std::string(32, 'T').c_str()));

  EXPECT_EQ(DS_ERR_DATABASE_CLOSED, DDSCloseLocalAgent());
  ASSERT_EQ(0, DDSOpenLocalAgent());
  EXPECT_EQ(DS_ERR_ALREADY_EXISTS, DDSOpenLocalAgent());
  ASSERT_EQ(0, DDSGetLocalAgentInfo(&state, nullptr));
  EXPECT_EQ(static_cast<uint32_t>(DDS_AGENT_STATE_OPEN), state);
}

TEST_F(AgentTest, HandlersRunByPriorityAndSeeTheNewStateWhenOpened) {
  // Registered against the order of priority on purpose: B at 2 comes first here but must run
  // last. The two handlers at priority 1 run in the order they were registered.
  ASSERT_EQ(0, DDSRegisterForEvent(nullptr, 2, DDS_EVENT_AGENT_OPEN, 0, recordB));
  ASSERT_EQ(0, DDSRegisterForEvent(nullptr, 1, DDS_EVENT_AGENT_OPEN, 2, recordA));
  ASSERT_EQ(0, DDSRegisterForEvent(nullptr, 1, DDS_EVENT_AGENT_OPEN, 2, readsState));
  // The fourth argument differs from the first registration of recordA, yet the same handler at
  // the same priority for the same event counts as already there.
  EXPECT_EQ(DS_ERR_ALREADY_EXISTS, DDSRegisterForEvent(nullptr, 1, DDS_EVENT_AGENT_OPEN, 0, recordA));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, DDSRegisterForEvent(nullptr, 1, DDS_EVENT_AGENT_OPEN, 0, nullptr));

  ASSERT_EQ(0, DDSOpenLocalAgent());
  EXPECT_EQ((std::vector<std::string>{"A53/0", "state 1", "B53"}), calls);

  calls.clear();
  EXPECT_EQ(0, DDSRaiseEvent(99, nullptr, 0));  // no handler for that type
  EXPECT_TRUE(calls.empty());

  ASSERT_EQ(0, DDSUnRegisterForEvent(1, DDS_EVENT_AGENT_OPEN, recordA));
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, DDSUnRegisterForEvent(1, DDS_EVENT_AGENT_OPEN, recordA));
  // recordB is registered, but at priority 2; asking for it at 0 finds nothing.
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, DDSUnRegisterForEvent(0, DDS_EVENT_AGENT_OPEN, recordB));
}

TEST_F(AgentTest, VetoKeepsTheAgentOpenAndStopsLaterHandlers) {
  ASSERT_EQ(0, DDSRegisterForEvent(nullptr, 0, DDS_EVENT_AGENT_OPEN, 0, veto));
  ASSERT_EQ(0, DDSRegisterForEvent(nullptr, 1, DDS_EVENT_AGENT_OPEN, 0, recordB));
  ASSERT_EQ(0, DDSOpenLocalAgent());
  calls.clear();

  vetoAnswer = -774;
  // The handler's own code comes back as the result of the close. recordB, at the later priority,
  // is not asked, and the agent stays open and can be closed by the second try below.
  EXPECT_EQ(-774, DDSCloseLocalAgent());
  EXPECT_EQ((std::vector<std::string>{"veto/1"}), calls);
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(DDS_AGENT_STATE_OPEN), state);

  calls.clear();
  vetoAnswer = 0;
  EXPECT_EQ(0, DDSCloseLocalAgent());
  EXPECT_EQ((std::vector<std::string>{"veto/1", "B53"}), calls);
  DDSGetLocalAgentInfo(&state, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(DDS_AGENT_STATE_CLOSED), state);
}

// "Opened" is a notice: an answer cannot undo it, nor keep it from the
// handlers after the one that answered.
TEST_F(AgentTest, OpenedNoticeReachesEveryHandlerWhateverTheyAnswer) {
  ASSERT_EQ(0, DDSRegisterForEvent(nullptr, 0, DDS_EVENT_AGENT_OPEN, 0, complains));
  ASSERT_EQ(0, DDSRegisterForEvent(nullptr, 1, DDS_EVENT_AGENT_OPEN, 0, recordB));
  ASSERT_EQ(0, DDSOpenLocalAgent());
  EXPECT_EQ((std::vector<std::string>{"complains/0", "B53"}), calls);
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(DDS_AGENT_STATE_OPEN), state);

  // Closing is a question: the same answer refuses it.
  calls.clear();
  EXPECT_EQ(-699, DDSCloseLocalAgent());
  EXPECT_EQ((std::vector<std::string>{"complains/1"}), calls);
  // The agent is still open when this test ends; with this handler left in place the next SetUp
  // could not close it.
  ASSERT_EQ(0, DDSUnRegisterForEvent(0, DDS_EVENT_AGENT_OPEN, complains));
}

// Set on the raising thread and read on the test's thread, hence atomic.
std::atomic<bool> slowInside{false};
std::atomic<bool> slowDone{false};
int32_t slow(uint32_t, uint64_t, void*, uint32_t) {
  // Tells the test that the call has begun; the sleep then keeps it in flight long enough for the
  // unregistering to overlap it.
  slowInside = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  slowDone = true;
  return 0;
}
int32_t unregistersItself(uint32_t type, uint64_t, void*, uint32_t) {
  return DDSUnRegisterForEvent(0, type, unregistersItself);
}

TEST_F(AgentTest, UnregisterWaitsForCallsInFlightButNotForItself) {
  ASSERT_EQ(0, DDSRegisterForEvent(nullptr, 0, 200, 0, slow));
  // Raised on a second thread so that this one can unregister during the call. The wait for
  // slowInside matters: unregistering before the handler had started would prove nothing.
  std::thread raiser([] { DDSRaiseEvent(200, nullptr, 0); });
  while (!slowInside) std::this_thread::yield();
  EXPECT_EQ(0, DDSUnRegisterForEvent(0, 200, slow));
  EXPECT_TRUE(slowDone);  // returned only after the handler finished
  raiser.join();

  ASSERT_EQ(0, DDSRegisterForEvent(nullptr, 0, 201, 0, unregistersItself));
  EXPECT_EQ(0, DDSRaiseEvent(201, nullptr, 0));  // would hang if it waited for itself
  // The handler's own call did remove it, so there is nothing left to find.
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, DDSUnRegisterForEvent(0, 201, unregistersItself));
}

}  // namespace

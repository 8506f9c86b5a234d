// The merge tool's test set-up, one per test program: the tool's sources
// started on the real object library and agent (the sample network, A the
// local server), the test
// language manager with the tool's own texts, a stand-in of the toolbox
// manager for registration and logins, and the recording mailbox on every
// progress method.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/kel.h"
#include "mailbox.h"
#include "tree/cia.h"
#include "tool.h"
#include "unit_world.h"

namespace grafttest {

// kClient is logged in as the administrator, kOther too, kNoLogin is not;
// kLoginGone's login ended (as after a merge).
inline constexpr int kClient = 21;
inline constexpr int kOther = 22;
inline constexpr int kNoLogin = 23;
inline constexpr int kLoginGone = 24;

using Children = toolharness::Children;
using Lines = std::vector<std::string>;

// The tool started (graftkitStart), no worker running.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A request as the dispatcher hands it to its handler; its parameters
  // afterwards (connection -1: none).
  KelDOMElement Request(const std::string& method, const Children& children,
                        int connection = kClient);
  static int64_t Code(KelDOMElement reply) { return toolharness::ReplyCode(reply); }
  // A request that starts its worker, and the whole stream the client gets.
  Lines Run(const std::string& method, const Children& children, int connection = kClient);
  void WaitForWorkers();
};

// The tool started with its share of the agent and a reply channel on the
// first method's progress method for kClient, as a running operation has.
class ChannelTest : public ToolTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  graftkit::publishMsg channel_{};
};

Pmx_ModHandle_t* Module();
// D's "Network Address" values made present (or not) on A, as the agent
// rewrites values; without them the agent knows no address of D. The
// caller holds the tool's share of the agent.
void SetAddressesOfD(bool present);
// The tree name the server behind the referral (null: A) answers.
std::u16string TreeOf(const char* referral);
// The local entry ID of a server object of the sample network ("A" to "D").
uint32_t ServerID(const std::u16string& name);
toolharness::Mailbox& Mail();
// The clients' login name.
inline const std::string kAdmin = "CN=admin.O=Org.T=TULVANE_TREE";
// The client's view of message `number` with its placeholders filled.
std::string M(int number, const std::vector<std::string>& args = {});
// Records that rewrite Replica values (by their servers) to these bytes and
// flags; they point into `data`.
std::vector<CIAValueRecord> ReplicaRecords(std::vector<std::vector<char>>& data,
                                           const std::vector<unsigned>& flags);
// The sizes of the server's logged requests of one verb, oldest first.
std::vector<uint32_t> RequestSizes(int32_t server, uint32_t verb);
// Text of the message the error table gives the code's name.
std::string ErrorName(int code);
// The status of a run that failed in the worker's frame, after its "*** END
// ***": the failure's line (736) as its text, and the end mark.
std::string Final(int code);
// The code of a run that stopped at its question, declined (its text comes
// from the "common" catalogue, which this host does not load: the run's
// status is then Final's).
inline constexpr int kDeclined = -347156437;
// The local entry of a full typed name (without the leading dot).
uint32_t LocalID(const std::u16string& name);
// A fresh copy of the network (A local) and the administrator's login as
// the client's; with `timedRounds` the virtual clock and synchronisation
// every `interval` seconds (none when null).
void FreshNetwork(bool timedRounds, const char* interval = "30");

}  // namespace grafttest

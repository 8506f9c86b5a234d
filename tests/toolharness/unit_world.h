// What a tool's unit tests run on, once per test program: the real object
// library and agent on a small directory in a fresh data directory, the test
// language manager holding the tool's own texts, a stand-in of the toolbox
// manager for registration and logins, and the recording mailbox on the
// tool's progress methods.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dirclient/servers.h"
#include "fake_langmgr.h"
#include "kel/kel.h"
#include "mailbox.h"
#include "pmx/pmx.h"
#include "tulvanemsg/types.h"

namespace toolharness {

// Answers registertvtool and getlogininfo as the toolbox manager would: the
// connections in `loggedIn` are logged in with `loginContext` as `userName`.
class ManagerStandIn : public KelObject {
 public:
  ManagerStandIn();
  ~ManagerStandIn() override;
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& event) override;

  bool refuseRegistration = false;
  int registrations = 0;     // registertvtool requests seen
  std::string lastDocument;  // the last registration's parameters, as XML text
  std::vector<int> loggedIn;
  // Connections whose login is gone (their session ended, as after a merge):
  // answered with the manager's code for it, 0xEB4ED051, and no context.
  std::vector<int> loginGone;
  int32_t loginContext = -1;
  std::u16string userName;
};

struct UnitWorldSetup {
  std::string module;           // the tool's module name in the message tables
  const MessageTable* table;    // its built-in texts
  std::string treeName;
  std::vector<std::string> progress;  // the methods the mailbox listens on
  // Writes test data into the seeded data directory while its server is
  // closed, before the agent opens; none when empty.
  std::function<void(const std::string& dataDir)> plant;
  // The sample network of dirclient/servers.h instead of one server seeded
  // with `treeName` (which stays empty then, as `plant`: faults go in with
  // TreeServerDamage): A local, B and C holding replicas of its
  // partitions, every server with its tree's administrator, whose password
  // (UnitPassword) the three trees share.
  bool network = false;
  // How the network is built (TREE_SAMPLE_LAYOUT_*).
  uint32_t layout = TREE_SAMPLE_LAYOUT_DEFAULT;
};

// Called from a test environment's SetUp and TearDown (gtest assertions).
void StartUnitWorld(const UnitWorldSetup& setup);
void StopUnitWorld();
// The sample network's servers closed and opened again on their stores as
// they were at the first call (taken then), for tests whose operations
// change every server's store. The servers' handles change.
void RestoreUnitWorld();

tvmsgtest::FakeLangMgr& UnitLangMgr();
ManagerStandIn& UnitManager();
Mailbox& UnitMail();
// The seeded administrator's password of this run.
const std::string& UnitPassword();
// The sample network's servers (all -1 without one).
const TreeSampleNetwork& UnitNetwork();
// The module handle a tool's init is given here: the host library's.
Pmx_ModHandle_t* UnitModule();
// The world's own temporary folder.
const std::string& UnitRoot();
// The world's data directory (its sets and control file): UnitRoot's "data".
std::string UnitDataDir();

// A request's children: names and their texts.
using Children = std::vector<std::pair<std::string, std::string>>;

// A client's request of `action`, as the dispatcher hands it to a handler:
// parameters named "params" holding the connection (none when -1) and the
// children.
KelEvent ClientRequest(const std::string& action, const Children& children, int connection);

// The client's view of message `number` of a tool's table: "M:" and the text
// with its placeholders ("%s[1]" and the like) filled in order by `args`.
std::string ClientMessage(const MessageTable* table, int number,
                          const std::vector<std::string>& args = {});

// Publishes `method` as a client would, with no parameters but the
// connection (none when -1); whether a tool answered it (an `answer` element
// in the parameters afterwards).
bool PublishAnswered(const char* method, int connection = -1,
                     const char* answer = "TVX:XError");

// The "TVX:ErrorCode" of a reply's parameters, or INT64_MAX when it has none.
int64_t ReplyCode(KelDOMElement reply);

}  // namespace toolharness

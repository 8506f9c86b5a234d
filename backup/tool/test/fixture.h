// The backup tool's test set-up: the tool's sources started against the
// recording engine (bound by path as the real one), in the tools' unit-test
// world (the test language manager with the tool's texts, a stand-in of the
// toolbox manager for the registration, the recording mailbox on the status
// method that answers its questions, and the directory's data directory),
// with a backup directory beside the data directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_langmgr.h"
#include "kel/kel.h"
#include "mailbox.h"
#include "recording_engine.h"
#include "tool.h"
#include "unit_world.h"

namespace vaultkittest {

inline constexpr int kClient = 21;

using Children = toolharness::Children;
using Lines = std::vector<std::string>;

using ManagerStandIn = toolharness::ManagerStandIn;

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A request as the dispatcher hands it to the handler; its parameters
  // afterwards (connection -1: none).
  KelDOMElement Request(const std::string& method, const Children& children,
                        int connection = kClient);
  // The request's "TVX:ErrorCode", or 0 when it holds none.
  static int Code(KelDOMElement reply);
  // The text of the reply element "VAULTINE:Message".
  static std::string Message(KelDOMElement reply);
  // A job request that must start a worker, and everything it replied.
  Lines Job(const std::string& method, const Children& children = {});
  void WaitForWorkers();
  // The lines of a connection through its end mark, which must come.
  Lines WaitForEnd(int connection = kClient);

  vaultrec::Recorder& engine();
  // The client on "kastrin.tulvane.vaultine.Status"; its lines besides
  // messages, statuses and yes/no questions are progress replies
  // ("P:<text>|<start>|<end>|<current>|<name>") and input questions ("I:<text>").
  toolharness::Mailbox& client();
};

tvmsgtest::FakeLangMgr& LangMgr();
ManagerStandIn& Manager();
Pmx_ModHandle_t* Module();
// The test's folders: the backup directory and the data directory.
const std::string& BackupDir();
const std::string& DataDir();
const std::string& Root();
// Points the tool at another folder for the engine (empty: the recording
// engine's).
void UseEngineFolder(const std::string& folder);
// The client's view of message `number`.
std::string M(int number);
inline const std::string kEnd = "M:*** END *** END";

}  // namespace vaultkittest

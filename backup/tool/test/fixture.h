// The backup tool's test set-up: the tool's sources started against the
// recording engine (bound by path as the real one), the test language
// manager with the tool's texts, a stand-in of the toolbox manager for the
// registration, a client that records every reply on the status method and
// answers its questions, and a backup directory beside a data directory.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_langmgr.h"
#include "kel/kel.h"
#include "recording_engine.h"
#include "tool.h"

namespace vaultkittest {

inline constexpr int kClient = 21;

using Children = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// Answers registertvtool as the toolbox manager would and counts it.
class ManagerStandIn : public KelObject {
 public:
  ManagerStandIn();
  ~ManagerStandIn() override;
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& event) override;
  bool refuseRegistration = false;
  int registrations = 0;
  std::string lastDocument;
};

// The client of "kastrin.tulvane.vaultine.Status". Each reply becomes a line:
//   "M:<text>"                          a message
//   "P:<text>|<start>|<end>|<current>|<name>"  a progress reply
//   "S:<code>:<text>"                   a status ("TVX:XError")
//   "Q:<text>" / "I:<text>"             a yes/no / input question
// with " END" appended when the reply ends the exchange.
class StatusClient : public KelObject {
 public:
  StatusClient();
  ~StatusClient() override;
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& event) override;

  void AnswerYesNo(bool yes);
  // Answers of input questions, in order; none left: no answer.
  void AnswerInputs(std::deque<std::string> answers);
  Lines WaitForEnd(int connection = kClient);
  // Blocks until a line starting with `prefix` arrived.
  bool WaitForLine(const std::string& prefix);
  void Clear();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, std::string>> lines_;
  bool yes_ = true;
  std::deque<std::string> inputs_;
};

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

  vaultrec::Recorder& engine();
  StatusClient& client();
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

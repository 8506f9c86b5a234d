// The repair tool's test set-up, one per test program: the tool's sources
// started on the real object library and agent (a small directory in a fresh
// data directory), the test language manager loaded with the tool's own
// texts, a stand-in of the toolbox manager for registration and logins, and
// the recording mailbox on every progress method.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agentaccess/discipline.h"
#include "fake_langmgr.h"
#include "kel/kel.h"
#include "mailbox.h"
#include "unit_world.h"
#include "tool.h"

namespace mendtest {

// Connections of the tests: both logged in as directory users.
inline constexpr int kClient = 11;
inline constexpr int kOther = 12;

using ManagerStandIn = toolharness::ManagerStandIn;

// The tool started (mendkitStart) and logged in to nothing yet.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Publishes a request of the tool as a client would; its parameters.
  KelDOMElement Request(const std::string& method,
                        const std::vector<std::pair<std::string, std::string>>& children,
                        int connection = kClient);
  // The immediate code of a reply ("TVX:ErrorCode"), or a large sentinel.
  static int64_t Code(KelDOMElement reply) { return toolharness::ReplyCode(reply); }
  // Waits until every worker ended.
  void WaitForWorkers();
  // Publishes a request of "kastrin.tulvane.mendrel." `method` from kClient,
  // expects its immediate code 0, and collects the run to its end.
  std::vector<std::string> RunToEnd(const std::string& method,
                                    const std::vector<std::pair<std::string, std::string>>& children);

  toolharness::Mailbox& mail();
};

// A test that runs as the repair worker does: the client's worker block with
// both sessions open, made this thread's by OpenBlock and dropped again by
// CloseBlock.
class WorkerBlockTest : public ToolTest {
 protected:
  // Fatal failure when a session does not open or the block is refused.
  void OpenBlock();
  void CloseBlock();
  // A new repair run: nothing cancelled, the run's options, the real-ID table
  // built again, no error counted.
  void StartRun(uint32_t advanced = 0);

  mendkit::THLSData block_{};
};

// The test's shared lock, taken to hold a run's repair write back. When the
// case ends while it is still held (a failed assertion), the run is
// cancelled and the lock given back, so the worker ends and the case fails
// instead of waiting on a worker it holds up.
class HeldLock {
 public:
  HeldLock() : held_(SetLock() == 0) {}
  ~HeldLock() {
    if (!held_) return;
    mendkit::mnlSetAbortOperation(1);
    Release();
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (held_) ClrLock();
    held_ = false;
  }

 private:
  bool held_;
};

// The nicknames of "QELP Manager" and "Database Volume Name": the
// print-manager change moves the one from the other's mandatory attributes
// to its optional ones.
inline constexpr unsigned kPrintManager = 163;
inline constexpr unsigned kVolumeName = 162;

// "Database Volume Name" back among the mandatory attributes of "QELP
// Manager", as the agent's built-in record has it and a new set installs
// it: a local repair's schema check moves it to the optional ones once per
// load. UpdatePrintManagerClass makes that move: the level the schema check
// compares the class with. Need the caller's nickname table; each change
// answers 1 when there is nothing to do.
void RestoreBuiltInPrintManagerClass();
void UpdatePrintManagerClass();

// How many lines begin with `head`; the lines as one text, for a failure.
size_t CountStarting(const std::vector<std::string>& lines, const std::string& head);
std::string Joined(const std::vector<std::string>& lines);
// The progress methods of every row, for the mailbox.
std::vector<std::string> ProgressMethods();

tvmsgtest::FakeLangMgr& LangMgr();
ManagerStandIn& Manager();
// The text of the tool's message, formatted as the test language manager does.
std::string Text(int number);
// A message line up to its first placeholder.
std::string Prefix(int number);
// A message line as the mailbox records it; with `arg` the message's first
// placeholder filled.
std::string MessageLine(int number);
std::string MessageLine(int number, const std::string& arg);

// Overwrites the entry's "Description" with `text` as a server would: an
// ordinary write, on the server named `server` (a typed name such as
// u"CN=B.O=Org.T=TULVANE_TREE"), or on the local one when it is empty. Its code.
int OverwriteDescription(const std::u16string& entry, const std::u16string& text,
                         const std::u16string& server = u"");
// The same with another change of the attribute: `operation` is one of
// TKC_MODIFY_OVERWRITE, TKC_MODIFY_ADD_VALUE and TKC_MODIFY_CLEAR_ATTRIBUTE
// (whose `text` is not read).
int ChangeDescription(uint32_t operation, const std::u16string& entry, const std::u16string& text,
                      const std::u16string& server = u"");

}  // namespace mendtest

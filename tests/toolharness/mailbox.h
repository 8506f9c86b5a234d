// The client side of a tool in tests: a recording mailbox subscribed to a
// tool's progress methods. Each reply becomes one line:
//   "M:<text>"             a message reply
//   "S:<code>:<text>"      a final status ("TVX:XError")
//   "Q:<text>"             a yes/no question
//   "I:<text>"             an input question
//   "P:<text>|<start>|<end>|<current>|<name>"  a progress reply
// followed by " END" when the reply carries "EventEnd". Yes/no questions are
// answered with the mailbox's answer ("Yes" or "No"), or left without one
// (AnswerNothing, as the SOAP service leaves one whose time-out passed), or
// held until the test answers them (Hold), or until "envelix.endQuestions"
// ends them without answer as the SOAP service does. Input questions take the next of the answers given
// (AnswerInputs); none left, they get no answer. Waits use a condition,
// never a sleep.
//
// Thread-safety: replies arrive on worker threads; every member takes the
// mailbox's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kel/kel.h"

namespace toolharness {

// The bytes of a binary element as a text, trailing NULs left out; empty for
// none.
std::string ElementBytes(KelDOMElement element);

class Mailbox : public KelObject {
 public:
  explicit Mailbox(const std::vector<std::string>& progressMethods);
  ~Mailbox() override;
  unsigned long isBridge() const override { return 0; }

  // How questions are answered from now on.
  void AnswerYes();
  void AnswerNo();
  void AnswerNothing();
  // Questions wait until Release or an end of questions.
  void Hold();
  void Release(bool yes);
  // The answers of input questions from now on, in order.
  void AnswerInputs(std::deque<std::string> answers);

  // The default time-outs bound a run on a machine busy with other test
  // programs (a key copy of 4,096 objects has taken over 20 s there); a
  // wait that is met returns at once.
  static constexpr int kWaitMs = 120000;
  // Blocks until a line with " END" arrived for the connection (or any
  // connection when -1) or the time-out passed; the lines since the last
  // Take for that connection.
  std::vector<std::string> WaitForEnd(int connection, int timeoutMs = kWaitMs);
  // Blocks until a question waits (held); false on time-out.
  bool WaitForQuestion(int timeoutMs = kWaitMs);
  // Blocks until a line not yet taken starts with `prefix`; false on time-out.
  bool WaitForLine(const std::string& prefix, int timeoutMs = kWaitMs);
  std::vector<std::string> Take(int connection);

  void eventHandler(KelEvent& event) override;

 private:
  struct Line {
    int connection;
    std::string text;
  };
  void EndQuestions(KelDOMElement& params);
  std::vector<std::string> TakeLocked(int connection);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  enum class Mode { kYes, kNo, kNothing, kHold } mode_ = Mode::kYes;
  int waiting_ = 0;            // held questions
  uint64_t releases_ = 0;      // answers given to held questions
  bool releaseYes_ = false;
  std::deque<std::string> inputs_;  // answers of input questions
  struct Ended {
    std::string prefix;
    int connection;
  };
  std::vector<Ended> ended_;  // end-of-question marks not yet consumed
};

}  // namespace toolharness

// A client of a tool's methods over /SOAP: it calls a method (the immediate
// reply), collects what the method's worker sends afterwards with
// "envelix.poll" until the reply marked "EventEnd", and answers yes/no
// questions with "envelix.answer". Each collected reply becomes one line:
//   "M:<text>"           a message
//   "S:<code>:<text>"    a status ("TVX:XError")
//   "Q:<text>"           a question (its number in question())
//   "P:<current>:<text>" a progress reply
// followed by " END" on the reply that ends the run. Waits are the server's
// long polls, bounded in all; nothing sleeps. Not thread-safe: one thread
// uses a client.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "soap.h"

namespace e2e {

// The replies of one poll answer, in the form above.
struct Polled {
  std::vector<std::string> lines;
  uint64_t question = 0;  // the number of the last question among them
  long dropped = 0;       // progress replies the mailbox lost
  bool ok = false;        // the poll was answered
};

// Reads an "envelix.poll" answer.
Polled ReadPoll(const std::string& body);

// The immediate reply of a tool method, read.
struct Immediate {
  int status = 0;  // HTTP
  long code = 0;   // its "TVX:ErrorCode"
  bool hasCode = false;
  std::string body;
};

class ToolClient {
 public:
  // Logs in on every request with these credentials; the session cookie
  // keeps one connection for the client's life.
  ToolClient(const Server& server, const std::string& user, const std::string& password)
      : soap_(server, user, password) {}

  // Calls `method` with `params` (raw XML inside "params").
  Immediate Call(const std::string& method, const std::string& params = "");

  // Collects until a reply ends the run; false when the bound passed first
  // or a poll failed. The lines since the last collection are in lines().
  bool CollectUntilEnd();
  // Collects until a question waits (or the run ends without one); false
  // when the bound passed first, a poll failed, or the run ended.
  bool CollectUntilQuestion();
  // Answers the last question collected; false when the server refused.
  bool Answer(bool yes);
  // Answers an input question with a text (empty: no answer item text).
  bool AnswerText(const std::string& text);

  // Takes the lines collected so far.
  std::vector<std::string> Take();
  // Every poll and answer response this client got, as it came.
  const std::string& polled() const { return polled_; }
  uint64_t question() const { return question_; }
  long dropped() const { return dropped_; }
  bool ended() const { return ended_; }
  // The last poll or answer that went wrong, for messages.
  const std::string& failure() const { return failure_; }

  SoapClient& soap() { return soap_; }

 private:
  enum class Until { kEnd, kQuestion };
  bool Collect(Until until);

  SoapClient soap_;
  std::vector<std::string> lines_;
  uint64_t question_ = 0;
  bool asking_ = false;  // a question collected and not yet answered
  bool ended_ = false;
  long dropped_ = 0;
  std::string failure_;
  std::string polled_;
};

// `items` with its first "@" replaced by `secret`.
std::string WithSecret(std::string items, const std::string& secret);

// Neither the immediate reply `now` nor any poll or answer response of `c`
// holds `secret` or `element` (the name of the element that carried it);
// `what` names the request in a failure.
void ExpectNoSecretIn(const Immediate& now, const ToolClient& c, const std::string& secret,
                      const std::string& element, const std::string& what);

// True when `line` is a status line with that code.
bool IsStatus(const std::string& line, long code);

// A message line as collected: "M:" and the text of `number` from a tool's
// table, each "%..[n]" placeholder replaced by args[n-1] ("?" without one).
std::string MessageLine(const std::map<int, std::string>& texts, int number,
                        const std::vector<std::string>& args = {});

}  // namespace e2e

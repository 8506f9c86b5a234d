// The mailboxes of the replies that arrive after a request's response, one
// per connection, and the questions that wait for their client's answer.
//
// A mailbox holds at most `mailbox_size` letters. When a letter arrives at a
// full mailbox, the oldest progress letter goes, else the oldest other letter
// that is neither final (EventEnd) nor a question; each such loss is counted
// and told to the next collector. Final letters and questions are never
// dropped (so a mailbox can pass its size by those alone; each worker has
// at most one question and one final letter outstanding).
//
// A collection hands its letters to the answer of the request being
// answered (SessionTable::WhenAnswered): they leave the mailbox once that
// answer has gone out whole, and come back, as the oldest, when it is
// dropped (the connection closed first). Meanwhile the mailbox hands out
// nothing more, so letters keep their order and none goes out twice.
//
// Letters are only kept for a connection with a live session. A question
// holds its session and blocks its caller until the client answers, the
// wait ends, the session ends or the stack stops; all but the first give no
// answer.
//
// Thread-safety: every member may be called from any thread at once; the
// office is destroyed only when no call is running (Stop first).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session_table.h"

namespace envelix {

enum class LetterKind { kProgress, kOther, kFinal, kQuestion };

struct Letter {
  LetterKind kind = LetterKind::kOther;
  std::string action;  // the reply's action (UTF-8)
  std::string xml;     // the reply's parameters as XML text
  uint64_t question = 0;  // set by Ask
};

struct PostOfficeLimits {
  size_t mailbox_size = 256;
  std::chrono::milliseconds question_wait{300000};
  size_t batch = 64;  // letters handed out by one Collect at most
};

struct Collected {
  std::vector<Letter> letters;
  uint64_t dropped = 0;  // letters lost since the previous collection
};

// How a question ended.
enum class AskResult { kAnswered, kTimedOut, kEnded, kNoSession };

enum class AnswerResult { kOk, kUnknownQuestion };

class PostOffice {
 public:
  PostOffice(PostOfficeLimits limits, SessionTable* sessions);
  ~PostOffice();
  PostOffice(const PostOffice&) = delete;
  PostOffice& operator=(const PostOffice&) = delete;

  // Keeps the letter for the connection; false (letter dropped) when the
  // connection has no live session or the stack is stopping.
  bool Post(int32_t connection, Letter letter);

  // Posts a question letter and waits for its answer; `answer` receives the
  // client's items (UTF-8) when the result is kAnswered.
  AskResult Ask(int32_t connection, Letter letter, std::vector<std::string>* answer);

  // Waits up to `wait` for letters of the connection and takes them, oldest
  // first (at most `batch`), for the answer of the request being answered on
  // this thread. Returns early, possibly empty, when the session ends or the
  // stack stops; empty while an earlier answer's letters are still going
  // out.
  Collected Collect(int32_t connection, std::chrono::milliseconds wait);

  // The client's answer to one of its connection's waiting questions.
  AnswerResult Answer(int32_t connection, uint64_t question, std::vector<std::string> items);

  // Ends the waiting questions whose reply action begins with `prefix`, of
  // one connection (or of every connection for -1), as a session's end
  // does; returns how many. For a tool that stops the run that asked.
  size_t EndQuestions(const std::string& prefix, int32_t connection);

  // The session of the connection ended: its questions get no answer, its
  // collectors return, its letters go.
  void EndConnection(int32_t connection);

  // The stack is stopping: as EndConnection for every connection; from now
  // on nothing is kept or asked and collections return at once. The stack
  // tells no restart, so this lasts as long as the office.
  void Stop();

  // Letters held for the connection, those going out included (for tests
  // and checks).
  size_t Pending(int32_t connection);

 private:
  struct Question {
    uint64_t id = 0;
    std::string action;  // the question reply's action
    enum State { kWaiting, kAnswered, kEnded } state = kWaiting;
    std::vector<std::string> answer;
    std::condition_variable cv;
  };
  struct Mailbox {
    std::deque<Letter> letters;
    std::map<uint64_t, std::shared_ptr<Question>> questions;
    uint64_t dropped = 0;
    // Taken by an answer that is still going out (lending != 0), with the
    // loss count it told.
    std::deque<Letter> lent;
    uint64_t lent_dropped = 0;
    uint64_t lending = 0;
    int collectors = 0;
    bool closed = false;
    std::condition_variable cv;  // collectors wait here
  };

  // What an answer's fate is told through: it may come after the office is
  // gone, which the settler then knows.
  struct Settler {
    std::mutex mu;
    PostOffice* office = nullptr;
  };
  struct Lending {
    std::shared_ptr<Settler> settler;
    int32_t connection = 0;
    uint64_t id = 0;
  };
  static void Settled(void* lending, int written);
  void Settle(int32_t connection, uint64_t id, bool written);
  void LendLocked(int32_t connection, Mailbox& box, const Collected& out);

  std::shared_ptr<Mailbox> BoxLocked(int32_t connection);
  void PutLocked(Mailbox& box, Letter letter);
  void CloseLocked(int32_t connection);
  void ForgetIfIdleLocked(int32_t connection, const std::shared_ptr<Mailbox>& box);
  static void RemoveQuestionLetter(Mailbox& box, uint64_t question);

  PostOfficeLimits limits_;
  SessionTable* const sessions_;
  std::mutex mu_;
  std::map<int32_t, std::shared_ptr<Mailbox>> boxes_;
  uint64_t next_question_ = 1;
  uint64_t next_lending_ = 1;
  std::shared_ptr<Settler> settler_;
  bool stopping_ = false;
};

}  // namespace envelix

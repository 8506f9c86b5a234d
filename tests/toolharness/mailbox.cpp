/*
 * Turns a tool's replies into text lines and answers its questions while they are being handled.
 * Each reply enters through eventHandler, which stores its line and wakes waiting tests before it
 * decides on an answer, and writes that answer into the event's own parameters. A held question
 * blocks inside eventHandler, so Release or the end of questions must come from another thread.
 * One mutex guards the lines, answer mode, marks and counters, and one condition variable serves
 * both the test's waits and the held questions.
 */
#include "mailbox.h"

#include <chrono>

#include "kelobj/utf8.h"

namespace toolharness {

std::string ElementBytes(KelDOMElement element) {
  if (element == nullptr) return "";
  KelIOStream stream(element);
  int n = stream.length();
  // A length of zero or less gives an empty string and skips the read, so a negative length never
  // reaches the cast.
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) stream.read(reinterpret_cast<signed char*>(out.data()), 0, n);
  stream.close();
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

namespace {

void Subscribe(KelObject& self, const std::string& action) {
  KelEvent filter(KelGetObject(0x400e4, 0));
  filter.set(KelString(action.c_str()));
  KelProcess::getDispatcher().subscribe(self, filter);
}

}  // namespace

Mailbox::Mailbox(const std::vector<std::string>& progressMethods)
    : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
  setService(KelNameToTag("Envelix"));
  for (const std::string& method : progressMethods) Subscribe(*this, method);
  // Subscribed besides the caller's methods: eventHandler passes this action to EndQuestions and
  // records no line for it.
  Subscribe(*this, "envelix.endQuestions");
}

Mailbox::~Mailbox() { KelProcess::getDispatcher().unsubscribe(*this); }

void Mailbox::AnswerYes() {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = Mode::kYes;
}

void Mailbox::AnswerNo() {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = Mode::kNo;
}

void Mailbox::AnswerNothing() {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = Mode::kNothing;
}

void Mailbox::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = Mode::kHold;
}

void Mailbox::Release(bool yes) {
  std::lock_guard<std::mutex> lock(mu_);
  releaseYes_ = yes;
  // A held question compares this count with the one it saw when it began to wait. One Release
  // therefore frees the questions held now, and a question held later still waits: having seen 3,
  // it needs 4.
  ++releases_;
  cv_.notify_all();
}

void Mailbox::AnswerInputs(std::deque<std::string> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces answers not yet used rather than adding to them.
  inputs_ = std::move(answers);
}

bool Mailbox::WaitForLine(const std::string& prefix, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before the first wait, so a line that came earlier counts too. The
  // line stays stored until it is taken.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const Line& line : lines_) {
      if (line.text.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  });
}

bool Mailbox::WaitForQuestion(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiting_ > 0; });
}

std::vector<std::string> Mailbox::Take(int connection) {
  std::lock_guard<std::mutex> lock(mu_);
  return TakeLocked(connection);
}

// The caller must hold mu_. Taken and kept lines both stay in order of arrival. A reply without a
// connection is stored under -1, so only a call with -1 takes it.
std::vector<std::string> Mailbox::TakeLocked(int connection) {
  std::vector<std::string> out;
  std::vector<Line> kept;
  for (Line& line : lines_) {
    if (connection == -1 || line.connection == connection) {
      out.push_back(std::move(line.text));
    } else {
      kept.push_back(std::move(line));
    }
  }
  lines_.swap(kept);
  return out;
}

std::vector<std::string> Mailbox::WaitForEnd(int connection, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait's result is dropped on purpose: after a time-out the caller gets the lines so far and
  // sees that " END" is missing.
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const Line& line : lines_) {
      // The size check comes first because size() - 4 would wrap around on a shorter text.
      if ((connection == -1 || line.connection == connection) &&
          line.text.size() >= 4 && line.text.compare(line.text.size() - 4, 4, " END") == 0) {
        return true;
      }
    }
    return false;
  });
  // The lock is still held, so no line can slip in between the match and the take.
  return TakeLocked(connection);
}

void Mailbox::EndQuestions(KelDOMElement& params) {
  std::string prefix = KelUtf8(params.getString(KelString("Prefix")));
  KelDOMElement connection = params.get(KelString("Connection"));
  std::lock_guard<std::mutex> lock(mu_);
  // Only questions that wait now are ended.
  if (waiting_ == 0) return;
  // The mark is only stored here; the held question that matches it removes it. A connection of -1
  // matches questions of every connection.
  ended_.push_back({prefix, connection == nullptr ? -1 : static_cast<int>(connection.getInteger())});
  cv_.notify_all();
}

void Mailbox::eventHandler(KelEvent& event) {
  KelDOMElement params = event.getParameters();
  if (params == nullptr) return;
  const std::string action = KelUtf8(event.getActionName());
  if (action == "envelix.endQuestions") return EndQuestions(params);
  KelDOMElement connElement = params.get(KelString("Connection"));
  const int connection = connElement == nullptr ? -1 : static_cast<int>(connElement.getInteger());
  const bool end = KelUtf8(params.getAttribute(KelString("EventEnd"))) == "true";
  const std::string type = KelUtf8(params.getAttribute(KelString("type")));
  const bool question = type == "Question";
  bool input = false;
  std::string text;
  if (question) {
    KelDOMElement asked = params.get(KelString("Question"));
    input = KelUtf8(asked.getAttribute(KelString("type"))) == "Input";
    text = (input ? "I:" : "Q:") + ElementBytes(asked.get(KelString("QuestionMessage")));
  } else if (type == "Progress") {
    KelDOMElement progress = params.get(KelString("Progress"));
    text = "P:" + ElementBytes(progress.get(KelString("ProgressMessage")));
    for (const char* a : {"start", "end", "current", "name"}) {
      text += "|" + KelUtf8(progress.getAttribute(KelString(a)));
    }
  } else if (KelDOMElement error = params.get(KelString("TVX:XError")); error != nullptr) {
    text = "S:" + KelUtf8(error.getAttribute(KelString("TVX:ErrorCode"))) + ":" +
           ElementBytes(error.get(KelString("TVX:ErrorDescription")));
  } else {
    // Each tool shows its lines in its own element.
    KelDOMElement message = params.get(KelString("MENDREL:Message"));
    if (message == nullptr) message = params.get(KelString("ORTHANE:Message"));
    if (message == nullptr) message = params.get(KelString("DSService:Message"));
    if (message == nullptr) message = params.get(KelString("VAULTINE:Message"));
    if (message == nullptr) message = params.get(KelString("GRAFTOR:Message"));
    text = "M:" + ElementBytes(message);
  }
  if (end) text += " END";
  // The text is built before the lock is taken. The line is stored and announced before the
  // question is handled, so WaitForLine can find a "Q:" line while its question is still held.
  std::unique_lock<std::mutex> lock(mu_);
  lines_.push_back({connection, text});
  cv_.notify_all();
  if (!question) return;
  if (input) {
    if (inputs_.empty()) return;
    const std::string given = std::move(inputs_.front());
    inputs_.pop_front();
    lock.unlock();
    KelDOMElement answer(params.set(KelString("Answer")));
    answer.set(KelString("Item"), KelFromUtf8(given), 0);
    return;
  }
  // The mode is read once, here. Changing it later does not free a question already held.
  bool yes = mode_ == Mode::kYes;
  bool answered = mode_ != Mode::kNothing;
  if (mode_ == Mode::kHold) {
    // Lets WaitForQuestion return and makes EndQuestions accept marks.
    ++waiting_;
    cv_.notify_all();
    const uint64_t seen = releases_;
    bool ended = false;
    cv_.wait(lock, [&] {
      for (size_t i = 0; i < ended_.size(); ++i) {
        // A prefix "tool." matches the action "tool.copy", and an empty prefix matches every
        // action. Marks are looked at before the release count, so an ended question stays ended
        // even if a Release came too.
        bool match = action.compare(0, ended_[i].prefix.size(), ended_[i].prefix) == 0 &&
                     (ended_[i].connection == -1 || ended_[i].connection == connection);
        if (match) {
          // Erased at once, so one mark ends one question.
          ended_.erase(ended_.begin() + static_cast<long>(i));
          ended = true;
          return true;
        }
      }
      return releases_ != seen;
    });
    --waiting_;
    yes = !ended && releaseYes_;
    answered = !ended;
  }
  lock.unlock();
  if (!answered) return;
  KelDOMElement answer(params.set(KelString("Answer")));
  answer.set(KelString("Item"), KelString(yes ? "Yes" : "No"), 0);
}

}  // namespace toolharness

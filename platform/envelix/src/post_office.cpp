/*
 * Carries letters to polling clients through one mailbox per connection, made on first use and
 * forgotten once idle. Post and Ask put letters in, Collect takes a batch out, and Answer or the
 * end of the connection wakes the thread waiting in Ask. Collected letters are lent while their
 * HTTP answer goes out, and Settle either lets them go or puts them back. One mutex, mu_, guards
 * the mailboxes and their questions, and the methods ending in "Locked" expect it to be held.
 */
#include "post_office.h"

#include <algorithm>
#include <utility>

namespace envelix {

PostOffice::PostOffice(PostOfficeLimits limits, SessionTable* sessions)
    : limits_(limits), sessions_(sessions), settler_(std::make_shared<Settler>()) {
  // Zero would break both uses: with a batch of 0 Collect would never take a letter, and a mailbox
  // of size 0 would count as full while empty.
  limits_.mailbox_size = std::max<size_t>(limits_.mailbox_size, 1);
  limits_.batch = std::max<size_t>(limits_.batch, 1);
  settler_->office = this;
}

PostOffice::~PostOffice() {
  {
    // Waits for a settle in flight; later ones find no office.
    std::lock_guard<std::mutex> lock(settler_->mu);
    settler_->office = nullptr;
  }
  Stop();
}

// Callers that wait must keep the returned share: the mailbox can leave the map while they sleep,
// and the share keeps its condition variable alive.
std::shared_ptr<PostOffice::Mailbox> PostOffice::BoxLocked(int32_t connection) {
  std::shared_ptr<Mailbox>& box = boxes_[connection];
  if (box == nullptr) box = std::make_shared<Mailbox>();
  return box;
}

namespace {

// Removes the oldest progress letter, else the oldest other intermediate
// letter; false when every letter must stay.
bool MakeRoom(std::deque<Letter>& letters) {
  for (LetterKind kind : {LetterKind::kProgress, LetterKind::kOther}) {
    auto victim = std::find_if(letters.begin(), letters.end(),
                               [kind](const Letter& l) { return l.kind == kind; });
    if (victim != letters.end()) {
      letters.erase(victim);
      return true;
    }
  }
  return false;
}

}  // namespace

void PostOffice::PutLocked(Mailbox& box, Letter letter) {
  if (box.letters.size() >= limits_.mailbox_size) {
    // Final letters and questions go in even when nothing can be removed, so a mailbox can outgrow
    // its limit. With a limit of 2 and two final letters held, a third final letter makes three
    // and nothing counts as dropped, while a progress letter is discarded and counted.
    bool kept = letter.kind == LetterKind::kFinal || letter.kind == LetterKind::kQuestion;
    bool made_room = MakeRoom(box.letters);
    if (made_room || !kept) ++box.dropped;
    if (!made_room && !kept) return;  // only letters that must stay: the newcomer goes
  }
  box.letters.push_back(std::move(letter));
  box.cv.notify_all();
}

bool PostOffice::Post(int32_t connection, Letter letter) {
  if (letter.kind == LetterKind::kQuestion) letter.kind = LetterKind::kOther;  // only Ask waits
  if (!sessions_->Alive(connection)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  PutLocked(*BoxLocked(connection), std::move(letter));
  return true;
}

void PostOffice::RemoveQuestionLetter(Mailbox& box, uint64_t question) {
  // Also from an answer still going out: should it come back, the question
  // is over.
  for (std::deque<Letter>* letters : {&box.letters, &box.lent}) {
    letters->erase(std::remove_if(letters->begin(), letters->end(),
                                  [&](const Letter& l) { return l.question == question; }),
                   letters->end());
  }
}

AskResult PostOffice::Ask(int32_t connection, Letter letter, std::vector<std::string>* answer) {
  // From here on every way out must release the hold once, and each does so after mu_ has been let
  // go.
  void* hold = sessions_->Hold(connection);
  if (hold == nullptr) return AskResult::kNoSession;
  AskResult result;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_) {
      lock.unlock();
      sessions_->Release(hold);
      return AskResult::kEnded;
    }
    std::shared_ptr<Mailbox> box = BoxLocked(connection);
    auto q = std::make_shared<Question>();
    q->id = next_question_++;
    q->action = letter.action;
    box->questions[q->id] = q;
    letter.kind = LetterKind::kQuestion;
    letter.question = q->id;
    PutLocked(*box, std::move(letter));
    bool woke = q->cv.wait_for(lock, limits_.question_wait,
                               [&] { return q->state != Question::kWaiting; });
    // Only a time-out has to clean up here. Whoever answers or ends a question has already taken
    // it off the mailbox, together with its letter. An answer that arrives just at the deadline
    // still counts, because the wait returns the state and not the reason it woke.
    if (!woke) {
      result = AskResult::kTimedOut;
      box->questions.erase(q->id);
      RemoveQuestionLetter(*box, q->id);
      ForgetIfIdleLocked(connection, box);
    } else if (q->state == Question::kAnswered) {
      result = AskResult::kAnswered;
      if (answer != nullptr) *answer = std::move(q->answer);
    } else {
      result = AskResult::kEnded;
    }
  }
  sessions_->Release(hold);
  return result;
}

Collected PostOffice::Collect(int32_t connection, std::chrono::milliseconds wait) {
  Collected out;
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return out;
  std::shared_ptr<Mailbox> box = BoxLocked(connection);
  // While an earlier answer's letters go out, later letters wait for its
  // fate: they must not overtake letters that come back.
  const auto ready = [&] { return box->closed || (box->lending == 0 && !box->letters.empty()); };
  if (wait.count() > 0 && !ready()) {
    switch (sessions_->MayWait()) {
      case SessionTable::WaitChoice::kWait: break;
      case SessionTable::WaitChoice::kAnswerNow: wait = std::chrono::milliseconds(0); break;
      case SessionTable::WaitChoice::kAgain:
        // Nothing is taken: the poll runs again where it may wait.
        ForgetIfIdleLocked(connection, box);
        return out;
    }
  }
  // The count keeps ForgetIfIdleLocked from dropping a mailbox that a poll sleeps on. Otherwise
  // the next letter would go into a new mailbox and this poll would never see it.
  ++box->collectors;
  box->cv.wait_for(lock, wait, ready);
  --box->collectors;
  if (box->closed) return out;
  // A poll whose time ran out while another answer is still going out takes nothing, which keeps
  // the letters in order.
  if (box->lending == 0) {
    while (!box->letters.empty() && out.letters.size() < limits_.batch) {
      out.letters.push_back(std::move(box->letters.front()));
      box->letters.pop_front();
    }
    // The loss count is told once and then reset. It is lent even without letters, so that a
    // failed answer can restore it.
    out.dropped = box->dropped;
    box->dropped = 0;
    if (!out.letters.empty() || out.dropped != 0) LendLocked(connection, *box, out);
  }
  ForgetIfIdleLocked(connection, box);
  return out;
}

void PostOffice::LendLocked(int32_t connection, Mailbox& box, const Collected& out) {
  auto lending = std::make_unique<Lending>();
  // The share keeps the settler and its mutex alive for a settle that comes after the office is
  // gone.
  lending->settler = settler_;
  lending->connection = connection;
  lending->id = next_lending_++;
  const uint64_t id = lending->id;
  // Not answering a request here: the letters count as delivered.
  if (!sessions_->WhenAnswered(&PostOffice::Settled, lending.get())) return;
  lending.release();  // the settle frees it
  box.lending = id;
  // These are copies: the originals travel on in `out` to the client.
  box.lent.assign(out.letters.begin(), out.letters.end());
  box.lent_dropped = out.dropped;
}

void PostOffice::Settled(void* arg, int written) {
  std::unique_ptr<Lending> lending(static_cast<Lending*>(arg));
  // Held during the whole call, so the office cannot be destroyed under Settle. Being declared
  // after `lending`, the lock is let go before the lending, and perhaps the last share of this
  // mutex, is freed.
  std::lock_guard<std::mutex> lock(lending->settler->mu);
  if (PostOffice* office = lending->settler->office; office != nullptr) {
    office->Settle(lending->connection, lending->id, written != 0);
  }
}

// Each lending has its own id, so a late settle for a closed mailbox does not touch a newer
// mailbox of the same connection.
void PostOffice::Settle(int32_t connection, uint64_t id, bool written) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = boxes_.find(connection);
  // A mailbox that closed meanwhile (the session ended) let its letters go.
  if (found == boxes_.end() || found->second->lending != id) return;
  const std::shared_ptr<Mailbox> box = found->second;
  std::deque<Letter> lent;
  lent.swap(box->lent);
  if (!written) {
    // The answer never reached its client: its letters are the oldest again,
    // and its loss count is told again.
    box->dropped += box->lent_dropped;
    // Going backwards keeps the order: with 1 and 2 lent and 3 waiting, 2 and then 1 go to the
    // front, giving 1, 2, 3.
    for (auto it = lent.rbegin(); it != lent.rend(); ++it) box->letters.push_front(std::move(*it));
    while (box->letters.size() > limits_.mailbox_size && MakeRoom(box->letters)) ++box->dropped;
  }
  box->lending = 0;
  box->lent_dropped = 0;
  // Polls held back by the lending look again, whether or not letters came back.
  box->cv.notify_all();
  ForgetIfIdleLocked(connection, box);
}

AnswerResult PostOffice::Answer(int32_t connection, uint64_t question,
                                std::vector<std::string> items) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = boxes_.find(connection);
  if (found == boxes_.end()) return AnswerResult::kUnknownQuestion;
  Mailbox& box = *found->second;
  auto q = box.questions.find(question);
  if (q == box.questions.end()) return AnswerResult::kUnknownQuestion;
  q->second->answer = std::move(items);
  q->second->state = Question::kAnswered;
  q->second->cv.notify_all();
  // The thread in Ask has its own share of the question and reads the answer from there. A second
  // answer to the same question finds nothing and is refused as unknown.
  box.questions.erase(q);
  RemoveQuestionLetter(box, question);  // answered before it was collected
  return AnswerResult::kOk;
}

void PostOffice::CloseLocked(int32_t connection) {
  auto found = boxes_.find(connection);
  if (found == boxes_.end()) return;
  Mailbox& box = *found->second;
  for (auto& [id, q] : box.questions) {
    q->state = Question::kEnded;
    q->cv.notify_all();
  }
  box.questions.clear();
  box.letters.clear();
  box.lent.clear();
  box.lending = 0;
  // Polls still asleep on this mailbox hold a share of it after it leaves the map; this flag makes
  // them return empty-handed.
  box.closed = true;
  box.cv.notify_all();
  boxes_.erase(found);
}

void PostOffice::ForgetIfIdleLocked(int32_t connection, const std::shared_ptr<Mailbox>& box) {
  if (box->letters.empty() && box->questions.empty() && box->collectors == 0 &&
      box->dropped == 0 && box->lending == 0) {
    // The connection may have a newer mailbox by now, so the entry is erased only if it is still
    // this one.
    auto found = boxes_.find(connection);
    if (found != boxes_.end() && found->second == box) boxes_.erase(found);
  }
}

void PostOffice::EndConnection(int32_t connection) {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked(connection);
}

void PostOffice::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set under the same lock that closes the mailboxes, so Post, Ask and Collect cannot make a new
  // one afterwards.
  stopping_ = true;
  while (!boxes_.empty()) CloseLocked(boxes_.begin()->first);
}

size_t PostOffice::Pending(int32_t connection) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = boxes_.find(connection);
  // Lent letters still count, since they may come back.
  return found == boxes_.end() ? 0 : found->second->letters.size() + found->second->lent.size();
}

}  // namespace envelix

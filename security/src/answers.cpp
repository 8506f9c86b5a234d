// The registry answers that the checks remember: a method's priority and
// task, asked once and kept until the registry may change, and the task
// carried from a method's check before publication to its check before
// delivery.
//
// The registry changes only through the toolbox manager's register,
// deregister, load and unload actions, and every one of them passes the check
// before publication first. Seeing one, the checker forgets every answer and
// remembers none until the change is over: until every share of the changing
// event but the checker's own has ended, which is after its publication
// returned. An answer asked for while the registry stood still is kept only
// if no change began meanwhile (the generation is the same), so no answer
// from before a change survives it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "guard.h"

namespace tvguard {
namespace {

constexpr char kManagerPrefix[] = "kastrin.tulvane.tvtoolsmgr.";
// What follows the prefix in the actions that change the registry.
constexpr const char* kChanging[] = {"register", "deregister", "load", "unload"};

bool StartsWith(const std::string& text, size_t at, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (at + i >= text.size() || text[at + i] != prefix[i]) return false;
  }
  return true;
}

struct Remembered {
  bool hasPriority = false, hasTask = false;
  RegistryAnswer priority, task;
};

class Answers {
 public:
  RegistryAnswer Priority(const std::string& method) {
    return Get(method, &Remembered::hasPriority, &Remembered::priority, GetEventPriority);
  }
  RegistryAnswer Task(const std::string& method) {
    return Get(method, &Remembered::hasTask, &Remembered::task, GetEventTask);
  }

  void ChangeBegins(KelEvent& change) {
    std::lock_guard<std::mutex> lock(changes_mu_);
    changes_.push_back(change);
    std::unique_lock<std::shared_mutex> write(mu_);
    changing_.store(true, std::memory_order_release);
    Forget();
  }

  // Whether no change is under way, after dropping the changes that ended.
  bool Still() {
    if (!changing_.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(changes_mu_);
    for (auto it = changes_.begin(); it != changes_.end();) {
      // addRef answers the shares with the one it adds.
      int shares = it->addRef() - 1;
      it->release();
      it = shares <= 1 ? changes_.erase(it) : std::next(it);
    }
    if (!changes_.empty()) return false;
    std::unique_lock<std::shared_mutex> write(mu_);
    if (changing_.load(std::memory_order_relaxed)) {
      changing_.store(false, std::memory_order_release);
      Forget();  // whatever was asked during the change
    }
    return true;
  }

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  void Reset() {
    std::lock_guard<std::mutex> lock(changes_mu_);
    changes_.clear();
    std::unique_lock<std::shared_mutex> write(mu_);
    changing_.store(false, std::memory_order_release);
    Forget();
  }

 private:
  using Ask = RegistryAnswer (*)(const std::string&);

  RegistryAnswer Get(const std::string& method, bool Remembered::*has,
                     RegistryAnswer Remembered::*answer, Ask ask) {
    bool still = Still();
    if (still) {
      std::shared_lock<std::shared_mutex> read(mu_);
      auto found = byMethod_.find(method);
      if (found != byMethod_.end() && found->second.*has) return found->second.*answer;
    }
    uint64_t before = generation();
    RegistryAnswer asked = ask(method);
    // Only what the registry knows is kept: names that a client makes up
    // are asked again, and never fill the table.
    if (!still || !asked.replied || !asked.known) return asked;
    std::unique_lock<std::shared_mutex> write(mu_);
    if (changing_.load(std::memory_order_relaxed) ||
        generation_.load(std::memory_order_relaxed) != before) {
      return asked;
    }
    Remembered& r = byMethod_[method];
    r.*has = true;
    r.*answer = asked;
    return asked;
  }

  // With mu_ held for writing.
  void Forget() {
    byMethod_.clear();
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

  std::shared_mutex mu_;  // byMethod_; changes of generation_ and changing_
  std::unordered_map<std::string, Remembered> byMethod_;
  std::atomic<uint64_t> generation_{1};
  std::atomic<bool> changing_{false};
  std::mutex changes_mu_;  // taken before mu_
  std::vector<KelEvent> changes_;  // a share of each change under way
};

Answers g_answers;

// The task of a method's check before publication, for its check before
// delivery on the same thread. Plain data: a handful of the latest, found by
// the event and its action, and only while no change began since; one that
// was pushed out by nested publications is asked for again.
//
// This module is loaded and unloaded at run time, so its per-thread data sits
// in the static TLS block (initial-exec): it has no destructor and no
// dynamically allocated block that could outlive the module. Kept small, since
// that block is shared with every other module loaded later.
struct Carried {
  const KelObject* event = nullptr;
  uint64_t generation = 0;
  int action = 0;
  bool replied = false, known = false, internal = false;
};
constexpr int kCarried = 8;
__attribute__((tls_model("initial-exec"))) thread_local Carried t_carried[kCarried];
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_next = 0;

// Whether an action changes the registry, by action ID: a tag names one
// action for good, so a verdict once found stays true. Shared by every
// thread: each slot holds the action, a "known" bit and the verdict.
constexpr int kVerdicts = 64;
std::atomic<uint64_t> g_verdicts[kVerdicts];

}  // namespace

bool ChangesRegistry(const std::string& action) {
  constexpr size_t kPrefix = sizeof(kManagerPrefix) - 1;
  if (action.compare(0, kPrefix, kManagerPrefix) != 0) return false;
  for (const char* what : kChanging) {
    if (StartsWith(action, kPrefix, what)) return true;
  }
  return false;
}

bool ChangesRegistry(KelEvent& event) {
  // Every check before publication asks, most for the same few actions.
  int action = event.getActionID();
  if (action == 0) return ChangesRegistry(Utf8(event.getActionName()));
  const uint64_t id = static_cast<uint32_t>(action);
  std::atomic<uint64_t>& slot = g_verdicts[id % kVerdicts];
  uint64_t v = slot.load(std::memory_order_relaxed);
  if ((v & 2) != 0 && (v >> 2) == id) return (v & 1) != 0;
  bool changes = ChangesRegistry(Utf8(event.getActionName()));
  slot.store((id << 2) | 2 | (changes ? 1 : 0), std::memory_order_relaxed);
  return changes;
}

void RegistryChanging(KelEvent& change) { g_answers.ChangeBegins(change); }

RegistryAnswer MethodPriority(const std::string& method) { return g_answers.Priority(method); }

RegistryAnswer MethodTask(const std::string& method) { return g_answers.Task(method); }

void ForgetRegistryAnswers() {
  g_answers.Reset();
  for (Carried& c : t_carried) c = Carried();
}

void CarryTask(KelEvent& target, const RegistryAnswer& task) {
  if (target.getRealKelObj() == nullptr) return;
  Carried& c = t_carried[t_next % kCarried];
  t_next = (t_next + 1) % kCarried;
  c.event = target.getRealKelObj();
  c.action = target.getActionID();
  c.generation = g_answers.generation();
  c.replied = task.replied;
  c.known = task.known;
  c.internal = SameIgnoringCase(task.value, "Internal");
}

bool CarriedTask(KelEvent& target, DeliveryTask* task) {
  const KelObject* event = target.getRealKelObj();
  if (event == nullptr) return false;
  int action = target.getActionID();
  for (Carried& c : t_carried) {
    if (c.event != event || c.action != action) continue;
    Carried found = c;
    c = Carried();  // each is used once
    if (!g_answers.Still() || found.generation != g_answers.generation()) return false;
    *task = DeliveryTask{found.replied, found.known, found.internal};
    return true;
  }
  return false;
}

}  // namespace tvguard

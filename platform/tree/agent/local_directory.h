// The local directory: the data directory the local agent serves, and the one
// store over it that the agent's tables and the local server share.
//
// The local server binds its data directory here (TreeServerSetLocal); from
// then on the agent serves that directory, and the server reaches the store
// only through LocalStoreUse. The store is open while the directory is open:
// binding opens it (the local server serves from its start), the agent's
// open reopens it, and the agent's close (after its veto phase) closes it,
// so that nothing of the process holds a set of the directory then. Every
// open of the store calls the bound server's `opened` function, which takes
// what the server must still know while the store is closed.
//
// Lock order: the agent lock (AgentLock) before the server's own mutex before
// the agent's mutex (Agent::mu). `opened` is called with the agent's mutex
// held and must take no lock but its own leaf locks. All calls are
// thread-safe.
#pragma once
#include <functional>
#include <mutex>
#include <string>

namespace treestore {
class Store;
}

namespace treeagent {

using OpenedFn = std::function<void(treestore::Store&)>;

// Makes `path` the agent's data directory and opens its store (the current
// set), whatever the agent's state. A store open on another directory is
// closed first. Returns 0 or the store's code (the binding stays).
int BindLocalDirectory(const std::string& path, OpenedFn opened);
// Closes the store and forgets the binding: the agent serves the directory of
// the setting "q7r.agent.datadir" again.
void UnbindLocalDirectory();

// What runs after each committed write of the local directory's store, on
// the writer's thread, and once each time the store opens (the backup
// interface keeps its roll-forward log current with it, and brings it up to
// the live set at the open). Set once, before the store opens; it must not
// write the store.
using CommitObserverFn = std::function<void(treestore::Store&)>;
void SetLocalCommitObserver(CommitObserverFn fn);
CommitObserverFn LocalCommitObserver();

// What runs at each open of the local agent, once it counts as open and
// before its "opened" event, on the opener's thread with no lock of the
// directory held: the duties a swap of the live set left for the next open
// (the backup interface's), whoever opens. Set once.
void SetLocalOpenDuties(std::function<void()> fn);

// The data directory the agent serves: the bound one, else the setting.
// DS_ERR_DATABASE_CLOSED when neither names one.
int LocalDirectoryPath(std::string* path);

// One request of the local server: holds the agent's mutex while the store is
// open, so that the store cannot close under it. store() is null when the
// directory is closed (status() then tells why, DS_ERR_DATABASE_CLOSED for a
// closed directory); the mutex is not held then.
class LocalStoreUse {
 public:
  LocalStoreUse();
  ~LocalStoreUse() = default;
  LocalStoreUse(const LocalStoreUse&) = delete;
  LocalStoreUse& operator=(const LocalStoreUse&) = delete;
  treestore::Store* store() const { return store_; }
  int status() const { return status_; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  treestore::Store* store_ = nullptr;
  int status_ = 0;
};

// The agent lock held exclusively by the calling thread for a write of the
// local server, as the agent's own writers hold it (taken before the
// server's mutex). status() is the lock's answer when it could not be taken.
class LocalWriteHold {
 public:
  explicit LocalWriteHold(bool take);
  ~LocalWriteHold();
  LocalWriteHold(const LocalWriteHold&) = delete;
  LocalWriteHold& operator=(const LocalWriteHold&) = delete;
  int status() const { return status_; }

 private:
  bool held_ = false;
  int status_ = 0;
};

// What a swap of the live set closed, so that it can be opened again.
struct ClosedForSwap {
  bool agent = false;  // the agent was open: it is opened again (its event included)
  bool store = false;  // only the store was open
};

// Closes the directory whose canonical path is `path` when this process
// holds its store open: the agent's close with its veto phase when the agent
// is open (a refusal is returned and nothing is closed), else the store
// alone. *closed tells what to reopen; nothing held gives 0 and nothing.
int CloseForSwap(const std::string& path, ClosedForSwap* closed);
// Opens what CloseForSwap closed. Returns 0 or the open's code.
int ReopenAfterSwap(const ClosedForSwap& closed);
// Opens the directory whose canonical path is `path` after a swap, whatever
// closed it, this swap or anything before it: the agent's open when the
// local server serves that directory and the agent is not open, else what
// CloseForSwap closed. Returns 0 or the open's code.
int OpenAfterSwap(const std::string& path, const ClosedForSwap& closed);

}  // namespace treeagent

// Sample networks kept for test runs, which open many networks of the same
// few configurations: each configuration is built once and its closed
// stores copied into every new network's directories. Only a process whose
// environment names the folder (TREE_SAMPLE_CACHE_DIR, which the test set-up
// points into the build tree) uses one; without it a network is always built.
//
// An entry is named by every field of the configuration that shapes the
// stores but the passwords, and by the file of the code that built it. It
// serves ten minutes, so that a copy's stamps are hardly older than a fresh
// build's; an older one is built again. No password goes into a name or a file: the copy's
// password hashes are replaced by fresh salted hashes of the passwords asked
// for (one record per user, the same on every replica, the value's stamps
// kept), so a copy differs from a build only in what a build draws at random.
//
// An entry is made in a private temporary folder and published by one
// rename: a reader never sees one half made. Its manifest holds every file's
// size and SHA-256, checked on every copy; a damaged entry is removed, what
// was copied of it too, and the network is built as without a cache.
//
// Thread-safety: any number of processes (and threads) may use one folder
// at once.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "dirclient/servers.h"

namespace sample_cache {

// A user whose password a copy sets: his typed full name, the password.
struct UserPassword {
  std::u16string user;
  std::string password;
};

// The entry's path for the configuration; empty when no cache is set, and
// while a crash point is armed (it proves what a build leaves in its own
// directories).
std::string EntryFor(const TreeSampleConfig& config);

// Copies the entry into `dirs` (empty ones skipped), none of which may hold
// a data directory yet, and gives `users` their passwords, hashed with
// `iterations`. False, with the directories left as they were, when there
// is no usable entry.
bool Take(const std::string& entry, const std::vector<std::string>& dirs,
          const std::vector<UserPassword>& users, uint32_t iterations);

// Held while this process builds the entry's network, so that the others
// wanting it meanwhile wait and copy it rather than all build it at once.
// Released when destroyed, or by the system when the process ends; without
// the lock file, no lock (the build goes on).
class BuildLock {
 public:
  explicit BuildLock(const std::string& entry);
  ~BuildLock();
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;

 private:
  int fd_ = -1;
};

// What `dirs` hold before a build: the server's own files beside its data
// directory (its lock, its log folder), which are no part of an entry.
std::set<std::string> Present(const std::vector<std::string>& dirs);

// Publishes the stores in `dirs` (closed, as a build leaves them; what was
// `present` before it left out) as the entry, unless one is there. A failure
// leaves no entry behind.
void Keep(const std::string& entry, const std::vector<std::string>& dirs,
          const std::set<std::string>& present);

}  // namespace sample_cache

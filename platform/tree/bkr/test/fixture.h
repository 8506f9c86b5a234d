// Fixture of the backup interface's tests: a data directory with a small
// store (entries, values, a stream value) named by the setting the interface
// reads, a backup captured in memory, and a restore callback that plays the
// backup engine's part (sets, incrementals by ID, logs from a directory).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tree/dsbackup.h"

namespace bkrtest {

// Every row of every table of a set but the change log, in a stable order.
std::string Dump(const std::string& dataDir, const char* set = "AXD");
std::string ReadAll(const std::string& path);
std::string FolderDigest(const std::string& folder);  // names and bytes of its files

struct Capture {
  std::string bytes;
  std::vector<uint32_t> pieces;
  int failAt = -1, failCode = 0;  // the piece whose write answers failCode
  static int Write(uint64_t context, uint32_t length, const void* data);
};

// The engine's side of a restore.
struct Feeder {
  std::string full;                                    // empty: no set
  std::map<uint64_t, std::vector<std::string>> incs;   // offered in order per ID
  std::string logDir;                                  // empty: no logs
  uint64_t errorAnswer = 0;                            // answer to an error status
  std::function<void(int read)> onRead;
  int failAt = -1, failCode = 0;  // the read that answers failCode

  std::vector<uint64_t> incAsked, logsAsked;
  int progress = 0, errors = 0;
  DDSBkrProgress lastProgress{};
  std::vector<int32_t> verify;
  std::vector<std::string> verifyReplicas;

  static int Call(uint32_t type, void* request);
  int restore(uint32_t flags) { return DDSBkrHRestore(1, flags, Call, this); }

 private:
  std::string current_;
  size_t pos_ = 0;
  int reads_ = 0;
};

class BkrTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points the interface at a data directory.
  void Use(const std::string& dataDir);
  // A store with a partition, entries, values and one stream value; `blob`
  // bytes of filler make the set larger.
  void MakeStore(const std::string& dataDir, size_t blob = 0);
  // Writes into the live store of the directory Use() named: a new entry with a
  // value, a changed value, or a removed entry. Each issues a partition time
  // stamp, as the directory's own writes do.
  uint32_t AddEntry(const char* rdn, const char* description);
  void ChangeDescription(uint32_t entry, const char* description);
  void RemoveEntry(uint32_t entry);

  int Backup(uint32_t flags, Capture* out, uint32_t mode = DDSBKR_MODE_DATABASE) {
    return DDSBkrHBackup(1, mode, flags, Capture::Write, reinterpret_cast<uintptr_t>(out), area_);
  }
  uint64_t NextIncrementalId();

  std::string root_, data_;
  std::string current_;  // the directory Use() named
  uint32_t org_ = 0, first_ = 0, description_ = 0;
  int64_t stream_ = 0;
  char area_[16] = {};
};

}  // namespace bkrtest

// Shared fixture of the engine's end-to-end tests: a temporary server
// layout, the fake directory reset to a few MB of known bytes, the engine
// started, and a status callback that records what the engine reports and
// answers its questions from a queue.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_directory.h"
#include "vault/vault.h"

namespace vaulttest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An empty scratch directory's path, named after prefix, the process and the
// running test, so that no two tests share one (the caller makes it).
inline fs::path FreshTestRoot(const std::string& prefix) {
  fs::path root = fs::temp_directory_path() /
                  (prefix + std::to_string(getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(root);
  return root;
}

struct Reports {
  std::vector<std::string> lines;
  std::vector<uint64_t> progress;
  int restoreProgress = 0;
  std::vector<std::string> questions;
  std::deque<std::string> answers;
  std::function<void()> onLine;
  bool has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

inline int Callback(uint32_t type, void* data, void* user) {
  auto* r = static_cast<Reports*>(user);
  if (type == VLT_STATUS_LOG_LINE) {
    auto* line = static_cast<VLTLogLine*>(data);
    r->lines.emplace_back(line->text, line->length);
    if (r->onLine) r->onLine();
  } else if (type == VLT_STATUS_BACKUP_PROGRESS) {
    r->progress.push_back(*static_cast<uint64_t*>(data));
  } else if (type == VLT_STATUS_RESTORE_PROGRESS) {
    ++r->restoreProgress;
  } else if (type == VLT_STATUS_QUESTION) {
    auto* q = static_cast<VLTQuestion*>(data);
    r->questions.emplace_back(q->text, q->textLength);
    if (!r->answers.empty()) {
      std::snprintf(q->answer, q->answerSize, "%s", r->answers.front().c_str());
      r->answers.pop_front();
    }
  }
  return 0;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = FreshTestRoot("vault_");
    fs::create_directories(root_ / "lib/axd-modules/tulvane");
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "sets");
    fake::Reset(3 << 20);
    auto& p = fake::Dir().params;
    p.clear();
    p["q7r.server.libdir"] = (root_ / "lib").string();  // no language library: English
    p["q7r.server.vardir"] = (root_ / "data").string();
    BkrVeskDir[0] = '\0';
    ASSERT_EQ(VLTInit(nullptr), 0);
  }
  void TearDown() override {
    VLTExit();
    fs::remove_all(root_);
  }

  std::string Set(const char* name = "full.bak") const { return (root_ / "sets" / name).string(); }
  std::string Log() const { return (root_ / "job.log").string(); }

  int Backup(uint32_t flags, const std::string& set, uint64_t sizeMB = 0,
             const char* include = nullptr, const char* password = nullptr) {
    return VLTperformBackup(1, flags | VLT_BACKUP_OVERWRITE, sizeMB, &elapsed_, set.c_str(),
                            Log().c_str(), include, password, Callback, nullptr, &reports_);
  }
  int Restore(uint32_t flags, const char* set, const char* rflDirectory = nullptr,
              char* incrementals = nullptr, const char* password = nullptr) {
    return VLTperformRestore(2, flags, &elapsed_, set, Log().c_str(), rflDirectory, nullptr,
                             password, Callback, nullptr, &reports_, incrementals);
  }

  // A key store with one system file and one user file (user 0).
  void SetUpKeystore() {
    fs::path ks = root_ / "ks";
    WriteFile(root_ / "vesk.cfg", "ConfigDirectory:s:" + std::to_string(ks.string().size()) + ":" +
                                      ks.string() + "\nKeyFile2:s:7:sys.key\nKeyFile4:s:8:user.key\n");
    WriteFile(ks / "sys.key", std::string("system key \0\1\2", 14));
    WriteFile(ks / "0" / "user.key", "user key bytes");
    fake::Dir().params["q7r.vesk.cfgfile"] = (root_ / "vesk.cfg").string();
  }

  fs::path root_;
  int elapsed_ = -1;
  Reports reports_;
};

}  // namespace vaulttest

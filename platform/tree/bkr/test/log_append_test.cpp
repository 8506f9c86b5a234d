// The roll-forward log while the local server writes: each committed write
// appends its own changes (the log is never written again whole), and an
// open of the directory brings the log up to the live set, whatever a crash
// left between a commit and its append.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../agent/local_directory.h"
#include "../log_file.h"
#include "../stream.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "tree/agent.h"
#include "tree/dsbackup.h"
#include "tree/paramstore.h"
#include "treestore/backup.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace bkrtest {
namespace {

namespace fs = std::filesystem;

// Bytes this process has handed to write calls so far.
uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);)
    if (line.rfind("wchar:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

treebkr::LogTail Walk(const std::string& file, std::vector<treebkr::LogPiece>* pieces) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << file;
  treebkr::LogTail tail = treebkr::LogTail::kDamaged;
  EXPECT_EQ(treebkr::WalkLog(
                [fd](uint64_t offset, void* data, size_t want, size_t* got) {
                  ssize_t n = ::pread(fd, data, want, off_t(offset));
                  *got = n > 0 ? size_t(n) : 0;
                  return n < 0 ? -1 : 0;
                },
                pieces, &tail),
            0);
  ::close(fd);
  return tail;
}

// The same streams as written before log chains were named: each
// information record cut to its first 44 bytes (the digest made again).
// `text` is streams laid end to end, as a log file or a backup holds them.
std::string Unchained(const std::string& text) {
  std::vector<treebkr::LogPiece> pieces;
  treebkr::LogTail tail = treebkr::LogTail::kDamaged;
  EXPECT_EQ(treebkr::WalkLog(
                [&text](uint64_t offset, void* data, size_t want, size_t* got) {
                  *got = offset >= text.size() ? 0 : std::min<size_t>(want, text.size() - offset);
                  std::memcpy(data, text.data() + offset, *got);
                  return 0;
                },
                &pieces, &tail),
            0);
  // A backup is one stream, not a log: the walk finds none (it is not of
  // kind log), so it is read as one piece.
  if (pieces.empty()) pieces.push_back({0, text.size(), 0, 0});
  std::string out;
  for (const treebkr::LogPiece& piece : pieces) {
    size_t at = piece.offset;
    const size_t end = piece.offset + piece.length;
    treebkr::StreamReader in([&](void* data, size_t want, size_t* got) {
      *got = std::min(want, end - at);
      std::memcpy(data, text.data() + at, *got);
      at += *got;
      return 0;
    });
    treebkr::Kind kind;
    EXPECT_EQ(in.begin(&kind), 0);
    treebkr::StreamWriter w(kind, [&out](const void* data, size_t size) {
      out.append(static_cast<const char*>(data), size);
      return 0;
    });
    for (;;) {
      uint8_t type = 0;
      uint32_t length = 0;
      EXPECT_EQ(in.next(&type, &length), 0);
      if (type == treebkr::kRecEnd) break;
      std::vector<uint8_t> payload(length);
      EXPECT_EQ(in.read(payload.data(), length), 0);
      if (type == treebkr::kRecInfo) length = treebkr::kInfoSizeUnchained;
      EXPECT_EQ(w.record(type, length), 0);
      EXPECT_EQ(w.put(payload.data(), length), 0);
    }
    EXPECT_EQ(w.finish(), 0);
  }
  return out;
}

class LogAppendTest : public BkrTest {
 protected:
  void SetUp() override {
    BkrTest::SetUp();
    StartServer();
    ASSERT_EQ(DDSOpenLocalAgent(), 0);
    ASSERT_EQ(DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON, 1), 0);
    log_ = data_ + "/rfl/00000001.log";
  }
  // The local server on the data directory, as the process's start opens it.
  void StartServer() {
    TreeServerConfig config{};
    const std::string password = "pw-" + std::to_string(::getpid());
    config.dataDir = data_.c_str();
    config.seedAdminPassword = password.c_str();
    config.passwordIterations = 1000;
    ASSERT_EQ(TreeServerOpen(&config, &server_, nullptr), 0);
    ASSERT_EQ(TreeServerSetLocal(server_), 0);
  }
  void TearDown() override {
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
    if (server_ >= 0) TreeServerClose(server_);
    BkrTest::TearDown();
  }
  // A write of the local server: a new value on the organisation, committed
  // through the store the agent serves (its commit observer runs).
  void Write(std::vector<uint8_t> data) {
    treeagent::LocalStoreUse use;
    ASSERT_NE(use.store(), nullptr) << use.status();
    treestore::ValueRecord v;
    v.entry = org_;
    v.attr = description_;
    v.data = std::move(data);
    ASSERT_EQ(treestore::Values(*use.store()).insert(&v), treestore::kOk);
  }
  void Write(const char16_t* text) { Write(treestore::EncodeString(text)); }
  // The live set's change mark.
  int64_t LiveMark() {
    treeagent::LocalStoreUse use;
    int64_t mark = -1;
    EXPECT_NE(use.store(), nullptr);
    if (use.store()) {
      EXPECT_EQ(treestore::ChangeMark(*use.store(), &mark), treestore::kOk);
    }
    return mark;
  }

  // A copy of the log directory as it lies now (logs cut to the form
  // written before chains were named, with `unchained`).
  std::string CopyLogs(const std::string& name, bool unchained = false) {
    const std::string copy = root_ + "/" + name;
    fs::create_directories(copy);
    for (const auto& log : fs::directory_iterator(data_ + "/rfl")) {
      if (log.path().extension() != ".log") continue;
      const std::string text = ReadAll(log.path().string());
      std::ofstream(copy + "/" + log.path().filename().string(), std::ios::binary)
          << (unchained ? Unchained(text) : text);
    }
    return copy;
  }

  int32_t server_ = -1;
  std::string log_;
};

// What one write costs the log is its own changes: at a log of megabytes it
// writes what it writes at a fresh one, and the bytes the log held stay as
// they were.
TEST_F(LogAppendTest, ACommitAppendsItsOwnChangesWhateverTheLogsSize) {
  Write(u"at a fresh log");
  uint64_t before = BytesWritten();
  Write(u"the second at a fresh log");
  const uint64_t atFresh = BytesWritten() - before;

  std::vector<uint8_t> filler(4u << 20);
  for (size_t i = 0; i < filler.size(); ++i) filler[i] = uint8_t(i * 2654435761u >> 13);
  Write(std::move(filler));
  const std::string held = ReadAll(log_);
  ASSERT_GE(held.size(), 4u << 20);

  before = BytesWritten();
  Write(u"at a log of four megabytes");
  const uint64_t atLarge = BytesWritten() - before;
  const std::string now = ReadAll(log_);
  ASSERT_GT(now.size(), held.size());
  EXPECT_TRUE(now.compare(0, held.size(), held) == 0) << "the log was written again";
  EXPECT_LT(now.size() - held.size(), 64u << 10);
  // The store's own pages vary a little from write to write; a log written
  // again whole would add its 4 MB.
  EXPECT_LT(atLarge, atFresh + (256u << 10)) << "fresh " << atFresh << ", large " << atLarge;

  std::vector<treebkr::LogPiece> pieces;
  EXPECT_EQ(Walk(log_, &pieces), treebkr::LogTail::kNone);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.back().to, LiveMark());
}

// A kill between a commit and its append leaves a committed write the log
// lacks, perhaps behind a cut stream: the next open of the directory (the
// agent's, or the server's start) brings the log up, so a restore from the
// logs as they lie then, before any new write, brings every committed write
// back.
TEST_F(LogAppendTest, AnOpenBringsTheLogUpToTheLiveSet) {
  Capture full;
  ASSERT_EQ(Backup(0, &full), 0);
  Write(u"logged");
  const struct {
    const char* name;
    bool cut;      // the append began and was cut
    bool restart;  // the server starts again (else the agent opens again)
  } cases[] = {{"the append never began, the agent opens", false, false},
               {"the append was cut, the server starts", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.restart) {
      ASSERT_EQ(DDSCloseLocalAgent(), 0);
      ASSERT_EQ(TreeServerClose(server_), 0);
      server_ = -1;
    } else {
      ASSERT_EQ(DDSCloseLocalAgent(), 0);
    }
    // Committed behind the observer's back, as a kill leaves it.
    AddEntry(c.cut ? "CN=cut" : "CN=unlogged", "committed, never appended");
    if (c.cut) {
      // Half of a stream, as a write cut short leaves it.
      const std::string whole = ReadAll(log_);
      const size_t last = whole.rfind("TBKS");
      ASSERT_NE(last, std::string::npos);
      std::ofstream(log_, std::ios::binary | std::ios::app)
          << whole.substr(last, (whole.size() - last) / 2);
    }
    const std::string live = Dump(data_);
    if (c.restart) StartServer();
    ASSERT_EQ(DDSOpenLocalAgent(), 0);

    std::vector<treebkr::LogPiece> pieces;
    EXPECT_EQ(Walk(log_, &pieces), treebkr::LogTail::kNone);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back().to, LiveMark());

    const std::string copy = root_ + "/logs-copy";
    fs::remove_all(copy);
    fs::create_directories(copy);
    fs::copy_file(log_, copy + "/" + fs::path(log_).filename().string());
    Feeder feeder;
    feeder.full = full.bytes;
    feeder.logDir = copy;
    ASSERT_EQ(feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_KEEP_RFL), 0);
    EXPECT_EQ(feeder.errors, 0);
    EXPECT_EQ(Dump(data_), live);
    // The restored set starts a new chain of logs; the next case starts
    // from a backup of it.
    full = Capture();
    ASSERT_EQ(Backup(0, &full), 0);
    DDSBkrRflInfo info{};
    ASSERT_EQ(DDSBkrGetInfo(1, &info), 0);
    char name[32];
    std::snprintf(name, sizeof name, "/rfl/%08llx.log",
                  static_cast<unsigned long long>(info.currentLog));
    log_ = data_ + name;
  }
}

// A log directory that takes no more writes: the write is committed and
// answered, and logging stops loudly (a line on standard error; the flags
// say it stopped and the system's reason) rather than answer writes the
// logs lack. Switching it on again clears that, and the log goes on.
TEST_F(LogAppendTest, ALogDirectoryThatTakesNoWritesStopsLoggingLoudly) {
  const std::string rfl = data_ + "/rfl";
  bool mounted = false;
  const struct {
    const char* name;
    bool logExists;              // the current log has streams already
    std::function<int()> block;  // the errno the log directory then answers
    std::function<void()> unblock;
  } cases[] = {
      {"a full file system (planted)", true,
       [] {
         EXPECT_EQ(TreeParamSet("q7r.test.rfl.fail", "nospace"), 0);
         return ENOSPC;
       },
       [] { EXPECT_EQ(TreeParamSet("q7r.test.rfl.fail", nullptr), 0); }},
      // The next log is made in a directory that is read-only: to the
      // owner's mode, or (root passes the mode) as a read-only mount.
      {"a read-only log directory", false,
       [&] {
         if (::geteuid() != 0) {
           EXPECT_EQ(::chmod(rfl.c_str(), 0555), 0);
           return EACCES;
         }
         mounted = ::mount("none", rfl.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
         if (mounted) return EROFS;
         // No mount allowed here: the same answer, planted.
         EXPECT_EQ(TreeParamSet("q7r.test.rfl.fail", "readonly"), 0);
         return EROFS;
       },
       [&] {
         if (mounted) EXPECT_EQ(::umount(rfl.c_str()), 0);
         mounted = false;
         TreeParamSet("q7r.test.rfl.fail", nullptr);
         ::chmod(rfl.c_str(), 0755);
       }},
      // A small file system of its own, filled (where a mount is allowed;
      // else the planted answer again).
      {"a full file system", false,
       [&] {
         mounted = ::mount("none", rfl.c_str(), "tmpfs", 0, "size=64k") == 0;
         if (!mounted) {
           EXPECT_EQ(TreeParamSet("q7r.test.rfl.fail", "nospace"), 0);
           return ENOSPC;
         }
         std::ofstream filler(rfl + "/filler", std::ios::binary);
         const std::string block(4096, 'f');
         while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
         }
         return ENOSPC;
       },
       [&] {
         if (mounted) EXPECT_EQ(::umount(rfl.c_str()), 0);
         mounted = false;
         TreeParamSet("q7r.test.rfl.fail", nullptr);
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::u16string n(1, char16_t(u'0' + round));
    Write((u"logged before " + n).c_str());
    DDSBkrRflInfo info{};
    ASSERT_EQ(DDSBkrGetInfo(1, &info), 0);
    // A fresh log is made at the next write (the information call above
    // would make it at once).
    if (!c.logExists) ASSERT_EQ(DDSBkrRflRollToNextFile(), 0);
    char name[32];
    std::snprintf(name, sizeof name, "/%08llx.log",
                  static_cast<unsigned long long>(info.currentLog + (c.logExists ? 0 : 1)));
    const std::string log = rfl + name;
    const std::string held = c.logExists ? ReadAll(log) : std::string();
    ASSERT_EQ(fs::exists(log), c.logExists);

    const int sysError = c.block();
    testing::internal::CaptureStderr();
    // Committed and answered 0.
    Write((u"answered while the log takes nothing " + n).c_str());
    Write((u"a second one " + n).c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    uint64_t flags = 0;
    EXPECT_EQ(DDSBkrGetFlags(&flags), 0);
    EXPECT_EQ(flags & (DDSBKR_FLAG_RFL_ON | DDSBKR_FLAG_RFL_STOPPED), uint64_t(DDSBKR_FLAG_RFL_STOPPED));
    EXPECT_EQ(int(flags >> DDSBKR_FLAG_STOP_ERRNO_SHIFT & 0xFFFF), sysError);
    EXPECT_NE(err.find(log + " could not be written"), std::string::npos) << err;
    EXPECT_NE(err.find("roll-forward logging is off"), std::string::npos) << err;
    // Said once, at the stop; the write after it met logging off.
    EXPECT_EQ(err.find("could not be written"), err.rfind("could not be written")) << err;
    c.unblock();
    if (c.logExists) EXPECT_TRUE(ReadAll(log) == held) << "the log changed after the stop";
    else EXPECT_FALSE(fs::exists(log));

    // Switched on again: the stop is cleared and the log takes writes.
    ASSERT_EQ(DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON, 1), 0);
    ASSERT_EQ(DDSBkrGetFlags(&flags), 0);
    EXPECT_EQ(flags, uint64_t(DDSBKR_FLAG_RFL_ON));
    Write((u"logged after the stop " + n).c_str());
    std::vector<treebkr::LogPiece> pieces;
    EXPECT_EQ(Walk(log, &pieces), treebkr::LogTail::kNone);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back().to, LiveMark());
  }
}

// Each log stream and backup names its log chain, and a restore reads the
// chain of its set only. After a restore swapped the live set, the new
// set's logs (whose marks start again below the old chain's end) are never
// taken for the old chain's, nor skipped as applied: the old set with both
// chains ends at the new chain's first log, with its own chain it comes
// back to the restore's point, and a backup taken since with the new chain
// brings back the last write. Logs and sets written before chains were
// named read as the directory's first chain.
TEST_F(LogAppendTest, ARestoreReadsTheLogChainOfItsSetOnly) {
  const uint32_t activate = DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_KEEP_RFL;
  Capture before;
  ASSERT_EQ(Backup(0, &before), 0);
  for (const char16_t* a : {u"a1", u"a2", u"a3"}) Write(a);
  const std::string atRestore = Dump(data_);
  const std::string oldChain = CopyLogs("old-chain");
  const std::string oldUnchained = CopyLogs("old-unchained", true);
  Feeder swap;
  swap.full = before.bytes;
  swap.logDir = oldChain;
  ASSERT_EQ(swap.restore(activate), 0);
  ASSERT_EQ(Dump(data_), atRestore);
  Write(u"b1");
  Capture since;
  ASSERT_EQ(Backup(0, &since), 0);
  Write(u"b2");
  const std::string atB2 = Dump(data_);
  const std::string both = CopyLogs("both-chains");
  ASSERT_TRUE(fs::exists(both + "/00000002.log"));

  const struct {
    const char* name;
    std::string set, logs;
    int result;
    std::string after;  // the live set then
    uint64_t lastAsked;
  } cases[] = {
      {"the set from before with both chains", before.bytes, both, DDSBKR_LOG_OTHER_CHAIN, atB2, 2},
      {"the set from before with its own chain", before.bytes, oldChain, 0, atRestore, 2},
      {"a set taken since with both chains", since.bytes, both, 0, atB2, 3},
      {"the set from before and its chain, written before chains were named",
       Unchained(before.bytes), oldUnchained, 0, atRestore, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder feeder;
    feeder.full = c.set;
    feeder.logDir = c.logs;
    EXPECT_EQ(feeder.restore(activate), c.result);
    EXPECT_TRUE(Dump(data_) == c.after);
    ASSERT_FALSE(feeder.logsAsked.empty());
    EXPECT_EQ(feeder.logsAsked.back(), c.lastAsked);
  }
}

}  // namespace
}  // namespace bkrtest

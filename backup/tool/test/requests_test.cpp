// What the job handlers hand to the engine, and what they refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "xml_dump.h"
#include "kel/debug.h"

namespace vaultkittest {
namespace {

class Requests : public ToolTest {};

// Joins with one slash and resolves nothing, so expected paths built with it also check that the
// job hands on absolute names: "set.bak" and "run.log" sent bare must arrive as
// InBackup("set.bak") and InBackup("run.log").
std::string InBackup(const std::string& name) { return BackupDir() + "/" + name; }

// Every restore a client asks for restores the set's files only where a
// client may have them.
constexpr uint32_t kConfined = VLT_RESTORE_CONFINED;

// Each row sends one request, lets the job run to its end line and compares the recorded engine
// call field by field. The restore rows show that some items take bits away: with neither item the
// flags hold 0x30, with openDatabaseAfterRestore and noVerifyRestore both sent nothing of 0x30 is
// left. The live restore sends only the open item, and its 0x1A0 is 0x100 | 0x80 | 0x20, so 0x10
// has gone and 0x20 stays. An item counts by being present, even with an empty value.
TEST_F(Requests, ItemsBecomeTheEngineCall) {
  const std::string f = InBackup("set.bak");
  struct Case {
    const char* name;
    const char* method;
    Children children;
    // Compared as a whole word, so a bit too many fails a row just as a missing one does.
    // fullBackup adds no bit: its row expects 0x0.
    uint32_t flags;
    std::string backupFile;
    // Rows that send no logFileName expect vaultine.log in the backup directory, the name a job
    // falls back to.
    std::string logFile;
    std::string password;
    // Rows that leave this out expect 0, so a request without backupSize must reach the engine as
    // 0 and not as some other default.
    uint64_t sizeMB = 0;
  } cases[] = {
      {"restore without open and verify items", "performRestore", {{"VAULTINE:backupFileName", f}},
       0x30 | kConfined, f, InBackup("vaultine.log"), ""},
      {"restore with both", "performRestore",
       {{"VAULTINE:backupFileName", f},
        {"VAULTINE:openDatabaseAfterRestore", ""},
        {"VAULTINE:noVerifyRestore", ""}},
       kConfined, f, InBackup("vaultine.log"), ""},
      {"live restore", "performRestore",
       {{"VAULTINE:backupFileName", f},
        {"VAULTINE:restoreDIB", ""},
        {"VAULTINE:activateDIBafterVerify", ""},
        {"VAULTINE:openDatabaseAfterRestore", ""}},
       0x1A0 | kConfined, f, InBackup("vaultine.log"), ""},
      {"advanced restore verifying a failed one", "advancedRestore",
       {{"VAULTINE:verifyFailedDatabase", ""}}, 0x32 | kConfined, "", InBackup("vaultine.log"), ""},
      {"restore flags each", "advancedRestore",
       {{"VAULTINE:restoreIncludeFiles", ""},
        {"VAULTINE:overrideRestore", "x"},
        {"VAULTINE:removeRestoredDIB", ""},
        {"VAULTINE:removeLockout", ""},
        {"VAULTINE:donotResetRFL", ""},
        {"VAULTINE:restoreVESKFiles", "secret"}},
       0x1 | 0x30 | 0x40 | 0x200 | 0x400 | 0x1000 | 0x2000 | kConfined, "", InBackup("vaultine.log"),
       "secret"},
      {"full backup, relative names", "performBackup",
       {{"VAULTINE:backupFileName", "set.bak"},
        {"VAULTINE:logFileName", "run.log"},
        {"VAULTINE:backupSize", "1"},
        {"VAULTINE:fullBackup", ""}},
       0x0, f, InBackup("run.log"), "", 1},
      {"backup flags each", "performBackup",
       {{"VAULTINE:backupFileName", f},
        {"VAULTINE:coldBackup", ""},
        {"VAULTINE:noOpenBackup", ""},
        {"VAULTINE:disableBackup", ""},
        {"VAULTINE:incrementalBackup", ""},
        {"VAULTINE:backupStreamFiles", ""},
        {"VAULTINE:overwriteBackupFile", ""},
        {"VAULTINE:deleteOldRflFiles", ""},
        {"VAULTINE:backupVESKFiles", "pw"}},
       0x1 | 0x2 | 0x4 | 0x8 | 0x40 | 0x80 | 0x400 | 0x200, f, InBackup("vaultine.log"),
       "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines = Job(c.method, c.children);
    // back() on an empty container is undefined, so an empty result has to end the test before the
    // next check.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kEnd);
    const vaultrec::Job& job = engine().last;
    // Both performRestore and advancedRestore must arrive as restores. The std::string makes this
    // a comparison of text; two const char* would compare addresses.
    EXPECT_EQ(job.restore, std::string(c.method) != "performBackup");
    EXPECT_EQ(job.apiVersion, 1u);
    EXPECT_EQ(job.flags, c.flags);
    EXPECT_EQ(job.backupFile, c.backupFile);
    // No set name is none, not an empty name.
    EXPECT_EQ(job.backupFileNull, c.backupFile.empty());
    EXPECT_EQ(job.logFile, c.logFile);
    EXPECT_EQ(job.password, c.password);
    // A missing password reaches the engine as an empty string and not as null, unlike a missing
    // set name.
    EXPECT_FALSE(job.passwordNull);
    EXPECT_EQ(job.sizeMB, c.sizeMB);
    if (job.restore) EXPECT_TRUE(job.incrementalListNull);
  }
}

// Each row breaks one limit by as little as possible and expects -702: 768 characters for a path,
// 256 for a password. The last row keeps within the path limit of the items and is refused for the
// engine's smaller field. The closing job sends a password of 255 characters to show that the
// limit itself still passes.
TEST_F(Requests, ItemsOverTheirLimitsAreRefusedAndNothingStarts) {
  const std::string long768(768, 'a');
  // Sized so that directory, slash and name together make 767 characters: with a directory of 20
  // the name gets 767 - 20 - 1 = 746, and 20 + 1 + 746 = 767. The subtraction is unsigned, so the
  // directory must be shorter than 767 characters.
  const std::string fits767 = std::string(767 - BackupDir().size() - 1, 'b');
  struct Case {
    const char* method;
    Children children;
    int code;
  } cases[] = {
      {"performBackup", {{"VAULTINE:backupFileName", long768}}, -702},
      {"performBackup", {{"VAULTINE:backupFileName", "a"}, {"VAULTINE:backupVESKFiles", std::string(256, 'p')}}, -702},
      {"performBackup", {{"VAULTINE:backupFileName", "a"}, {"VAULTINE:logFileName", long768}}, -702},
      {"performRestore", {{"VAULTINE:backupFileName", "a"}, {"VAULTINE:rflDirName", long768}}, -702},
      {"performRestore", {{"VAULTINE:backupFileName", "a"}, {"VAULTINE:restoreVESKFiles", std::string(256, 'p')}}, -702},
      {"performRestore", {{"VAULTINE:backupFileName", "a"}, {"VAULTINE:tempDir", long768}}, -702},
      // Within the item limit but longer than the engine's field of 512 bytes.
      {"performBackup", {{"VAULTINE:backupFileName", fits767}}, -702},
  };
  for (const Case& c : cases) {
    KelDOMElement reply = Request(c.method, c.children);
    // The offending item stands last in its row, so the message names the item that should have
    // been refused.
    EXPECT_EQ(Code(reply), c.code) << c.method << " " << c.children.back().first;
  }
  // A job started by mistake would run on a worker and might be counted late. Waiting first makes
  // the zero below mean that none ran.
  WaitForWorkers();
  EXPECT_EQ(engine().jobs, 0);
  // At the limits the items pass.
  Lines lines = Job("performBackup", {{"VAULTINE:backupFileName", "a"},
                                      {"VAULTINE:backupVESKFiles", std::string(255, 'p')}});
  EXPECT_EQ(lines.back(), kEnd);
  EXPECT_EQ(engine().last.password, std::string(255, 'p'));
  // The password item sets 0x200 by itself, and nothing else in this request adds a bit.
  EXPECT_EQ(engine().last.flags, 0x200u);
}

// A backup or restore that names no set is refused at once, naming the
// item, instead of running to an engine code that names nothing; the
// advanced restore works on a set kept from before and names none.
TEST_F(Requests, AJobWithoutItsSetIsRefusedNamingIt) {
  // A set name that is absent, one that is empty and a request holding only some other item must
  // all end in the same refusal.
  const struct Case {
    const char* method;
    Children children;
  } cases[] = {
      {"performBackup", {}},
      {"performBackup", {{"VAULTINE:backupFileName", ""}}},
      {"performRestore", {{"VAULTINE:logFileName", "r.log"}}},
  };
  for (const Case& c : cases) {
    KelDOMElement reply = Request(c.method, c.children);
    EXPECT_EQ(Code(reply), -702) << c.method;
    const std::string xml = tvmsgtest::DumpXml(reply);
    // The code -702 is shared with other refusals, so the text has to show that this one is about
    // the missing set.
    EXPECT_NE(xml.find("Missing parameter VAULTINE:backupFileName"), std::string::npos) << xml;
  }
  WaitForWorkers();
  EXPECT_EQ(engine().jobs, 0);
  EXPECT_EQ(Job("advancedRestore", {}).back(), kEnd);
  // The count going from 0 to 1 also shows that the counter does move when a job runs, which gives
  // the zero above its weight.
  EXPECT_EQ(engine().jobs, 1);
}

// The two cases show themselves differently. With -1 as the third argument the reply carries code
// 0 although nothing runs, so only the job count tells that it was dropped. The event without
// parameters is passed straight to the handler, whose return value is the -702.
TEST_F(Requests, RequestsWithoutConnectionOrParametersAreDropped) {
  KelDOMElement reply = Request("performBackup", {{"VAULTINE:backupFileName", "a"}}, -1);
  EXPECT_EQ(Code(reply), 0);
  KelEvent bare(KelGetObject(0x400e4, KelNameToTag("tester")));
  EXPECT_EQ(vaultkit::callPerformRestore(bare), -702);
  WaitForWorkers();
  EXPECT_EQ(engine().jobs, 0);
}

// Builds a small tree with links that lead out of the backup directory, then sends names that stay
// inside, climb out with "..", or leave through a link. A refused row must give -702 and leave the
// job count as it was; an accepted one must add exactly one job. The second table does the same
// for the directories of a restore.
TEST_F(Requests, PathsOutsideTheBackupDirectoryAreRefused) {
  namespace fs = std::filesystem;
  fs::create_directories(BackupDir() + "/sub");
  fs::create_directories(Root() + "/elsewhere");
  std::error_code ec;
  // The link lies inside the backup directory and its target outside, so "out/set.bak" looks fine
  // as spelled and is caught only when links are followed.
  fs::create_symlink(Root() + "/elsewhere", BackupDir() + "/out", ec);
  fs::create_symlink(DataDir(), BackupDir() + "/data", ec);
  // The target is not created here. A file opened for writing through such a link would come into
  // being outside, so a name that does not exist yet must be refused too.
  fs::create_symlink(Root() + "/nowhere", BackupDir() + "/dangling", ec);
  // An include list naming one file outside.
  std::ofstream(BackupDir() + "/outside.lst") << BackupDir() << "/sub/a;/etc/passwd;";
  std::ofstream(BackupDir() + "/inside.lst") << BackupDir() << "/sub/a;" << BackupDir() << "/b;";
  // A relative name is accepted as a request's item but not inside a list, where names must be
  // given in full.
  std::ofstream(BackupDir() + "/relative.lst") << "sub/a;";
  struct Case {
    const char* item;
    std::string value;
    bool accepted;
  } cases[] = {
      {"VAULTINE:backupFileName", BackupDir() + "/sub/set.bak", true},
      {"VAULTINE:backupFileName", "sub/./set.bak", true},
      {"VAULTINE:backupFileName", "sub/../set.bak", true},
      {"VAULTINE:backupFileName", "../set.bak", false},
      {"VAULTINE:backupFileName", "sub/../../set.bak", false},
      {"VAULTINE:backupFileName", "new/../set.bak", true},  // handed on as resolved
      {"VAULTINE:backupFileName", Root() + "/set.bak", false},
      {"VAULTINE:backupFileName", "out/set.bak", false},
      {"VAULTINE:backupFileName", "data/set.bak", false},
      {"VAULTINE:backupFileName", "dangling", false},
      {"VAULTINE:backupFileName", DataDir() + "/set.bak", false},
      // A name that ends in a directory names no set: "sub/" would write "sub".
      {"VAULTINE:backupFileName", "sub/", false},
      {"VAULTINE:backupFileName", "sub/.", false},
      {"VAULTINE:backupFileName", "sub/..", false},
      {"VAULTINE:logFileName", "sub/", false},
      {"VAULTINE:logFileName", "/tmp/run.log", false},
      {"VAULTINE:includeFileName", "inside.lst", true},
      {"VAULTINE:includeFileName", "outside.lst", false},
      {"VAULTINE:includeFileName", "relative.lst", false},
      {"VAULTINE:includeFileName", "missing.lst", false},
      {"VAULTINE:includeFileName", Root() + "/x.lst", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + c.value);
    Children children = {{"VAULTINE:backupFileName", "set.bak"}};
    // A row about the set name replaces the default one, so that the request holds a single such
    // item. The other rows keep "set.bak", since without it they would be refused for the missing
    // set and prove nothing about their own item.
    if (std::string(c.item) == "VAULTINE:backupFileName") children.clear();
    children.emplace_back(c.item, c.value);
    // Accepted rows raise the count as the table runs, so each row compares with the count just
    // before it and not with zero.
    const int jobs = engine().jobs;
    KelDOMElement reply = Request("performBackup", children);
    if (c.accepted) {
      EXPECT_EQ(Code(reply), 0);
      EXPECT_EQ(WaitForEnd().back(), kEnd);
      // The job must be over before the next row takes its own starting count.
      WaitForWorkers();
      EXPECT_EQ(engine().jobs, jobs + 1);
    } else {
      EXPECT_EQ(Code(reply), -702);
      WaitForWorkers();
      EXPECT_EQ(engine().jobs, jobs);
    }
  }
  // Restore directories: the backup directory or the data directory's
  // "rfl", whatever log directory the engine has been given.
  fs::create_directories(DataDir() + "/rfl");
  // The engine now names the very folder that the fourth row asks for. If the check took the
  // permitted directory from the engine, that row would be accepted.
  engine().rflDirectory = Root() + "/elsewhere";
  struct Dir {
    const char* item;
    std::string value;
    bool accepted;
  } dirs[] = {
      {"VAULTINE:rflDirName", DataDir() + "/rfl", true},
      {"VAULTINE:rflDirName", BackupDir() + "/sub", true},
      {"VAULTINE:rflDirName", DataDir(), false},
      {"VAULTINE:rflDirName", Root() + "/elsewhere", false},
      {"VAULTINE:tempDir", "sub", true},
      {"VAULTINE:tempDir", Root() + "/elsewhere", false},
  };
  for (const Dir& d : dirs) {
    SCOPED_TRACE(std::string(d.item) + " " + d.value);
    KelDOMElement reply = Request("performRestore", {{"VAULTINE:backupFileName", "set.bak"},
                                                     {d.item, d.value}});
    EXPECT_EQ(Code(reply), d.accepted ? 0 : -702);
    // A refused request starts no job, so there is no end line to wait for.
    if (d.accepted) WaitForEnd();
    WaitForWorkers();
  }
}

// "<", ">" and "&" in a name would reach the job log and a set's header as
// markup: every name a client sends with one is refused, the names an
// include list gives too.
TEST_F(Requests, NamesWithMarkupAreRefusedAndNothingStarts) {
  // The path itself lies in the backup directory, so the "&" is the only ground for refusing this
  // list.
  std::ofstream(BackupDir() + "/markup.lst") << BackupDir() << "/a&b;";
  struct Case {
    const char* method;
    Children children;
  } cases[] = {
      {"performBackup", {{"VAULTINE:backupFileName", "a<b.bak"}}},
      {"performBackup",
       {{"VAULTINE:backupFileName",
         "<backup version=\"1\" backup_type=\"full\" number_of_files=\"1\">"}}},
      {"performBackup", {{"VAULTINE:backupFileName", "a.bak"}, {"VAULTINE:logFileName", "x>y.log"}}},
      {"performBackup",
       {{"VAULTINE:backupFileName", "a.bak"}, {"VAULTINE:includeFileName", "a&b.lst"}}},
      {"performBackup",
       {{"VAULTINE:backupFileName", "a.bak"}, {"VAULTINE:includeFileName", "markup.lst"}}},
      {"performRestore", {{"VAULTINE:backupFileName", "a&amp;b.bak"}}},
      {"performRestore", {{"VAULTINE:backupFileName", "a.bak"}, {"VAULTINE:rflDirName", "l<gs"}}},
      {"advancedRestore", {{"VAULTINE:tempDir", "t>mp"}}},
  };
  for (const Case& c : cases) {
    // The last item of a row carries the markup, or names the list that does. An escaped
    // "a&amp;b.bak" is refused as well, since it still contains "&".
    SCOPED_TRACE(c.children.back().second);
    EXPECT_EQ(Code(Request(c.method, c.children)), -702);
  }
  WaitForWorkers();
  EXPECT_EQ(engine().jobs, 0);
}

// The list is checked and read once, when the request comes: the engine
// reads the names as checked, whatever the list holds by then (a list that
// is also the job's log grows with the job's lines).
TEST_F(Requests, TheIncludeListIsReadOnceAndTheEngineGetsWhatWasChecked) {
  namespace fs = std::filesystem;
  fs::create_directories(BackupDir() + "/sub");
  const std::string list = InBackup("job.log");
  // The detour through ".." and the empty name between the two semicolons are there to be tidied:
  // the engine should be given just sub/a and b, each followed by ";".
  std::ofstream(list) << BackupDir() << "/sub/../sub/a;;" << BackupDir() << "/b;";
  std::string handed;
  // Runs in place of the engine's work, after the request was checked. It first changes the
  // client's list and then reads the file the engine was told to use, so a list read again at this
  // point would show the added names.
  engine().script = [&](const vaultrec::Script&) {
    // The temporary stream closes at the end of this statement, so the added text is in the file
    // before the next line reads.
    std::ofstream(list, std::ios::app) << "Backup file name: x;secret.txt;\n/etc/passwd;";
    std::ifstream in(engine().last.includeFile, std::ios::binary);
    handed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return 0;
  };
  Lines lines = Job("performBackup", {{"VAULTINE:backupFileName", "set.bak"},
                                      {"VAULTINE:logFileName", "job.log"},
                                      {"VAULTINE:includeFileName", "job.log"}});
  EXPECT_EQ(lines.back(), kEnd);
  // The engine must get a file other than the client's list, or the lines just appended would
  // reach it.
  EXPECT_NE(engine().last.includeFile, list);
  EXPECT_EQ(handed, InBackup("sub/a") + ";" + InBackup("b") + ";");
  EXPECT_EQ(engine().last.flags, static_cast<uint32_t>(VLT_BACKUP_USER_FILES));
}

TEST_F(Requests, ThePasswordIsNeverLogged) {
  const std::string password = "Pw-7c1e52d0-never-shown";
  // Sends one log line and then fails with -5, so that the messages of a failing job are searched
  // too. The line points into the local text, which outlives the callback.
  engine().script = [](const vaultrec::Script& s) {
    std::string text = "a log line";
    VLTLogLine line{static_cast<uint32_t>(text.size()), text.c_str()};
    s.callback(VLT_STATUS_LOG_LINE, &line, s.userData);
    return -5;
  };
  Lines lines = Job("performBackup", {{"VAULTINE:backupFileName", "a"},
                                      {"VAULTINE:backupVESKFiles", password}});
  // Shows that the password did reach the engine; otherwise its absence from the logs would prove
  // nothing.
  EXPECT_EQ(engine().last.password, password);
  for (const std::string& line : lines) EXPECT_EQ(line.find(password), std::string::npos) << line;
  // The lines sent to the client are one place it could leak to, the tool's own debug log is the
  // other.
  for (const std::string& line : KelDebugRecentLog()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
}

// The answer is written into the request's parameters: the key-store
// password is not there, whether the job started or was refused; the other
// items stay.
TEST_F(Requests, TheAnswerHoldsNoPassword) {
  const std::string password = "Pw-5be0-not-in-the-answer";
  // The refused rows put the password before and after the item that fails, so its removal may not
  // depend on how far the items were read. The last row sends a restore the backup's password item
  // as well, and that must go too.
  struct Case {
    const char* what;
    const char* method;
    Children children;
    int code;
  } cases[] = {
      {"backup started", "performBackup",
       {{"VAULTINE:backupFileName", "a"}, {"VAULTINE:backupVESKFiles", password}}, 0},
      {"restore started", "performRestore",
       {{"VAULTINE:backupFileName", "a"}, {"VAULTINE:restoreVESKFiles", password}}, 0},
      {"backup refused after the password", "performBackup",
       {{"VAULTINE:backupFileName", "a"},
        {"VAULTINE:backupVESKFiles", password},
        {"VAULTINE:logFileName", std::string(768, 'a')}},
       -702},
      {"restore refused before the password", "performRestore",
       {{"VAULTINE:rflDirName", std::string(768, 'a')}, {"VAULTINE:restoreVESKFiles", password}},
       -702},
      {"restore with both items", "performRestore",
       {{"VAULTINE:backupFileName", "a"},
        {"VAULTINE:backupVESKFiles", password},
        {"VAULTINE:restoreVESKFiles", password}},
       0},
  };
  for (const Case& c : cases) {
    KelDOMElement reply = Request(c.method, c.children);
    WaitForWorkers();
    EXPECT_EQ(Code(reply), c.code) << c.what;
    EXPECT_EQ(reply.get(KelString("VAULTINE:backupVESKFiles")), nullptr) << c.what;
    EXPECT_EQ(reply.get(KelString("VAULTINE:restoreVESKFiles")), nullptr) << c.what;
    // The first item of a row is never a password, so it must still be in the answer: only the
    // password items are taken out.
    EXPECT_NE(reply.get(KelString(c.children.front().first.c_str())), nullptr) << c.what;
  }
}

}  // namespace
}  // namespace vaultkittest

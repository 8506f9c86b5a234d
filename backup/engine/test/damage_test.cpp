// Damaged sets: each is refused with its code, and the live database stays
// as it was.
#include "backup_header.h"
#include "engine_fixture.h"

namespace vaulttest {
namespace {

// Makes backup sets with Backup, edits them on disk or builds files that merely resemble them,
// then judges Restore by its return code, its reports and what it left in the live database and on
// disk. Before restoring, the tests change the live data or delete the backed-up file, so that
// both a wrong restore and a missing one show. Replace does the text edits: it rewrites the first
// match in binary mode, and its ASSERT_NE leaves only Replace itself, so a text that is not found
// fails the test while the caller carries on.
void Replace(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = ReadFile(path);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST_F(EngineTest, DamagedSetsAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    bool split;
    // Edits the finished set in place. The password case does nothing here: its set is intact and
    // only the password given to Restore differs from "right".
    std::function<void(const std::string& set)> damage;
    int code;
    // Cases that leave this out restore the database alone; those that damage a user file element
    // or test the password must ask for that part too.
    uint32_t flags = VLT_RESTORE_DATABASE;
    const char* password = nullptr;
  };
  const Case cases[] = {
      {"truncated continuation", true,
       [](const std::string& set) { fs::resize_file(set + ".00002", fs::file_size(set + ".00002") - 1000); },
       fake::kStreamDamaged},
      {"continuation from another set", true,
       [](const std::string& set) {
         std::string file = set + ".00001";
         std::string text = ReadFile(file);
         // Adding 7, the length of idtag=", moves from the attribute to the first character of its
         // value.
         size_t at = text.find("idtag=\"") + 7;
         // Swaps one character for another that must differ: a leading 1 becomes 2, anything else
         // becomes 1. The length stays the same, so only the tag's value is wrong.
         Replace(file, text.substr(at - 7, 8), std::string("idtag=\"") + (text[at] == '1' ? '2' : '1'));
       },
       VLT_ERR_WRONG_FILE},
      {"flipped base64 byte", false,
       [](const std::string& set) { Replace(set, "type=\"user\">d", "type=\"user\">*"); },
       VLT_ERR_CORRUPT_HEADER, VLT_RESTORE_DATABASE | VLT_RESTORE_USER_FILES},
      {"file size past the header", false,
       [](const std::string& set) {
         std::string text = ReadFile(set);
         size_t at = text.find("<file size=\"") + 12;
         // Overwrites 28 characters with 28: the 12 of the opening text and 16 after it. As
         // hexadecimal, sixteen f digits are the largest 64-bit value, so adding to such a size
         // can wrap around.
         Replace(set, text.substr(at - 12, 28), "<file size=\"ffffffffffffffff");
       },
       VLT_ERR_CORRUPT_HEADER, VLT_RESTORE_DATABASE | VLT_RESTORE_USER_FILES},
      {"header value with markup", false,
       [](const std::string& set) { Replace(set, "srvname=\"srv1\"", "srvname=\"s<v1\""); },
       VLT_ERR_CORRUPT_HEADER},
      {"header of a later version", false,
       [](const std::string& set) { Replace(set, "<backup version=\"2\"", "<backup version=\"3\""); },
       VLT_ERR_CORRUPT_HEADER},
      {"missing end tag", false,
       [](const std::string& set) { Replace(set, "</backup>", "</backuq>"); }, VLT_ERR_CORRUPT_HEADER},
      {"wrong key-store password", false, [](const std::string&) {}, VLT_ERR_VESK_CHECK,
       VLT_RESTORE_DATABASE | VLT_RESTORE_KEYSTORE, "wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset(2000000 - 32);
    fake::Dir().pieceSize = 400000;
    SetUpKeystore();
    fs::path user = root_ / "user.txt";
    // The base64 of a run of u starts with d, which is the character the flipped byte case looks
    // for after type="user"> and turns into *, a character outside the base64 alphabet.
    WriteFile(user, std::string(3000, 'u'));
    WriteFile(root_ / "include.lst", user.string() + ";");
    std::string include = (root_ / "include.lst").string();
    ASSERT_EQ(Backup(VLT_BACKUP_USER_FILES | VLT_BACKUP_KEYSTORE, Set(), c.split ? 1 : 0,
                     include.c_str(), "right"),
              0);
    // Shows that splitting gave at least two continuations, which the truncation case needs, and
    // that an unsplit round has none.
    ASSERT_EQ(fs::exists(Set() + ".00002"), c.split);
    c.damage(Set());
    fs::remove(user);
    // Makes the live data differ from the set, so a restore that wrongly went ahead would show in
    // the comparison with the copy taken next.
    fake::Change(7, "live since the backup");
    auto live = fake::Dir().live;
    // Drops the backup's messages, so the checks below see only what Restore reports.
    reports_ = Reports{};
    EXPECT_EQ(Restore(c.flags, Set().c_str(), nullptr, nullptr, c.password), c.code);
    EXPECT_EQ(fake::Dir().live, live);
    EXPECT_FALSE(reports_.has("Restore completed successfully"));
    EXPECT_FALSE(fs::exists(root_ / "user.txt.vltpart"));
    EXPECT_FALSE(fs::exists(root_ / "data/dsvesk.bak"));
    // Continuations left by a split round would still be there in the next one and fail its check
    // that an unsplit set has no .00002.
    fs::remove(Set() + ".00001");
    fs::remove(Set() + ".00002");
  }
}

// Bytes that are no set, handed to the reader as one: it reads from byte 0
// in the writer's order and never searches for a tag, so a header-like text
// anywhere in them is refused with -15 before anything is restored.
TEST_F(EngineTest, FilesThatAreNoSetAreRefusedAndWriteNothing) {
  const fs::path planted = root_ / "planted" / "f.txt";
  // A user file element naming a path of the sender's choice ("planted").
  const std::string start = "<backup version=\"1\" backup_type=\"full\" number_of_files=\"1\">";
  // The element is well formed: size c is hexadecimal 12, the number of base64 characters between
  // the tags. A refusal therefore comes from the bytes around it.
  const std::string element =
      "<file size=\"c\" name=\"" + planted.string() + "\" type=\"user\">cGxhbnRlZA==</file>";
  // A real set embedding the same file, for the cases made from one.
  WriteFile(planted, "planted");
  WriteFile(root_ / "include.lst", planted.string() + ";");
  ASSERT_EQ(Backup(VLT_BACKUP_USER_FILES, Set(), 0, (root_ / "include.lst").c_str()), 0);
  // With the original gone, the file can exist later only if a restore wrote it.
  fs::remove(planted);
  const std::string set = ReadFile(Set());
  const size_t fileEnd = set.find("</file>");
  // With npos, substr(0, fileEnd) would return the whole set, and the truncated case would hand
  // over an intact one.
  ASSERT_NE(fileEnd, std::string::npos);
  const struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a job log naming the element",
       "|==================Vaultine Log: Backup================|\nBackup file name: " + start +
           element + "</backup>\nError!: -5993\n"},
      {"a truncated header", set.substr(0, fileEnd)},
      {"a header after other bytes", "Log file name: x.log\n" + set},
      {"a start tag and an end tag appended to one log by two jobs",
       "Backup file name: " + start + element + "\nError!: -5993\n" +
           "Backup file name: </backup>\nError!: -5993\n"},
      {"the prologue before a log line", std::string(vault::kPrologue) + "Backup file name: " +
                                             start + "\r\n" + element + "\r\n</backup>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate name keeps the real set untouched for the restore at the end.
    const std::string file = Set("nonset.bin");
    WriteFile(file, c.bytes);
    reports_ = Reports{};
    EXPECT_EQ(Restore(VLT_RESTORE_USER_FILES, file.c_str()), VLT_ERR_CORRUPT_HEADER);
    EXPECT_TRUE(reports_.has("Corrupt header data!"));
    EXPECT_FALSE(reports_.has("Restoring file " + planted.string()));
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_FALSE(fs::exists(planted.string() + ".vltpart"));
  }
  // The set itself, read in the same order, brings the file back.
  reports_ = Reports{};
  // Guards against a reader that refuses everything, which would pass all the cases above.
  ASSERT_EQ(Restore(VLT_RESTORE_USER_FILES, Set().c_str()), 0);
  EXPECT_EQ(ReadFile(planted), "planted");
}

TEST_F(EngineTest, NamesWithMarkupAreEscapedAndCannotForgeElements) {
  // Unescaped, the quote and > would close the attribute and its tag, and the rest would read as a
  // file element for /tmp/evil.
  fake::Dir().serverName = "srv\"><file size=\"1\" name=\"/tmp/evil\" type=\"user\">";
  fake::Dir().partitions[0].name = "O=</backup>FDB1";
  // Escaped, this name is far longer than 1,024 bytes.
  fs::path odd = root_ / ("a&b <c>" + std::string(150, '"') + ".txt");
  WriteFile(odd, "odd name");
  WriteFile(root_ / "include.lst", odd.string() + ";");
  std::string include = (root_ / "include.lst").string();
  auto original = fake::Dir().live;
  ASSERT_EQ(Backup(VLT_BACKUP_USER_FILES, Set(), 0, include.c_str()), 0);
  std::string set = ReadFile(Set());
  // These searches look at the raw set, so they prove the escaping itself; the restore below
  // proves that it is undone.
  EXPECT_NE(set.find("srvname=\"srv&quot;&gt;&lt;file size=&quot;1&quot;"), std::string::npos);
  EXPECT_NE(set.find("partition_DN=\"O=&lt;/backup&gt;FDB1\""), std::string::npos);
  EXPECT_NE(set.find("a&amp;b &lt;c&gt;&quot;&quot;"), std::string::npos);

  fs::remove(odd);
  fake::Change(0, "zzz");
  ASSERT_EQ(Restore(VLT_RESTORE_DATABASE | VLT_RESTORE_USER_FILES, Set().c_str()), 0);
  EXPECT_EQ(fake::Dir().live, original);
  EXPECT_EQ(ReadFile(odd), "odd name");
  // This path lies outside root_, so a file already there for another reason would also fail the
  // check.
  EXPECT_FALSE(fs::exists("/tmp/evil"));
}

TEST_F(EngineTest, AttributesAreMatchedByWholeName) {
  // A server name holding "os" does not hide the os attribute, and a
  // missing optional attribute is a warning, not a failure.
  fake::Dir().serverName = "hostos";
  ASSERT_EQ(Backup(0, Set()), 0);
  // The leading space ties the match to the start of an attribute name, so a longer name ending in
  // time is not hit. The renamed attribute has the same length, and the reader finds no time.
  Replace(Set(), " time=\"", " tyme=\"");
  fake::Change(0, "q");
  ASSERT_EQ(Restore(VLT_RESTORE_DATABASE, Set().c_str()), 0);
  EXPECT_TRUE(reports_.has("No such attribute: \"time\""));
  // The warning has to appear together with the return value 0 and the completion message, which
  // shows that the restore ran on to its end.
  EXPECT_TRUE(reports_.has("Warning!: -16"));
  EXPECT_TRUE(reports_.has("Restore completed successfully"));
}

}  // namespace
}  // namespace vaulttest

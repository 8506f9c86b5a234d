// The engine's small pieces: base64, tag attributes, text formats, the
// key-store blob and password rules.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base64.h"
#include "engine_fixture.h"
#include "helpers.h"
#include "keystore.h"
#include "error_state.h"
#include "lang_handle.h"
#include "log_file.h"
#include "restore_file.h"
#include "tag_attributes.h"
#include "vsk_client.h"

namespace vaulttest {
namespace {

TEST(Base64, EncodesStandardAndDecodesOnlyValidText) {
  struct Case { std::string in, out; };
  // Inputs of one, two, three and four bytes cover each amount of padding. The last case needs
  // values 63, 63, 59 and 61, so it shows the standard alphabet's slash.
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    char out[16];
    size_t n = vault::Base64Encode(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), out);
    EXPECT_EQ(std::string(out, n), c.out);
    uint8_t back[16];
    vault::Base64Decoder d;
    // Fed in two parts, as the reader's windows split it.
    size_t half = c.out.size() / 2;
    // "Zg==" is cut into "Zg" and "==", so the decoder has to carry an unfinished group of four
    // from one call to the next.
    size_t m = d.feed(c.out.data(), half, back);
    m += d.feed(c.out.data() + half, c.out.size() - half, back + m);
    EXPECT_TRUE(d.complete()) << c.out;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), m), c.in);
  }
  std::string round(1023, 'r');
  std::vector<char> text(1400);
  // 1023 bytes are 341 groups of three, and each becomes four characters: 1364, without padding.
  EXPECT_EQ(vault::Base64Encode(reinterpret_cast<const uint8_t*>(round.data()), 1023, text.data()), 1364u);
  // In turn: a character outside the alphabet, text after the padding, too much padding, an
  // unfinished group, and a letter after a padding sign.
  for (const char* bad : {"Zm9*", "Zg==Zg==", "Z===", "Zm9", "Zg=a"}) {
    vault::Base64Decoder d;
    uint8_t out[16];
    // What feed returns is not looked at; whether the text was valid is known only from
    // complete().
    d.feed(bad, std::strlen(bad), out);
    EXPECT_FALSE(d.complete()) << bad;
  }
}

TEST(TagAttributes, WholeNamesEntitiesAndMalformedTags) {
  std::map<std::string, std::string> a;
  ASSERT_TRUE(vault::ParseTagAttributes(
      "<backup srvname=\"hostos\" os=\"linux\" name=\"a&amp;b&lt;&quot;&apos;&gt;\"", &a));
  // "srvname" ends in "name" and its value ends in "os", so a parser that searched for bare
  // substrings would pick the wrong text for both attributes.
  EXPECT_EQ(a["os"], "linux");
  EXPECT_EQ(a["name"], "a&b<\"'>");
  EXPECT_EQ(a.count("s"), 0u);
  // In turn: no space between attributes, a raw angle bracket in a value, an unknown entity, a
  // value without quotes, and a quote that is never closed.
  for (const char* bad : {"<backup a=\"x\"b=\"y\"", "<backup a=\"x<y\"", "<backup a=\"&bogus;\"",
                          "<backup a=x", "<backup a=\"open"}) {
    std::map<std::string, std::string> out;
    EXPECT_FALSE(vault::ParseTagAttributes(bad, &out)) << bad;
  }
}

TEST(Formats, SetIdTimeAndEnglishPlaceholders) {
  char text[64];
  // Each 32-bit half is printed in hex without leading zeros, high half first, so halves 1 and 2
  // give "12" and not "100000002". A high half of zero is left out, as the next case shows.
  vault::printUint64toString(text, sizeof text, (uint64_t{1} << 32) | 2);
  EXPECT_STREQ(text, "12");
  vault::printUint64toString(text, sizeof text, 0x5F5E1000);
  EXPECT_STREQ(text, "5F5E1000");
  int h, m, s;
  // 90061 seconds are 25 hours (90000), one minute and one second. The line below packs them into
  // one number: 250000 + 100 + 1.
  vault::VLTcalcTimeDelta(0, 90061, &h, &m, &s);
  EXPECT_EQ(h * 10000 + m * 100 + s, 250101);  // hours are not wrapped at 24
  // The position numbers after the placeholders are dropped so that printf can take the text;
  // brackets holding something else, as in "[x]", stay.
  vault::preformatMessage(text, sizeof text, "Backup of file %s[1] failed!  Err = %d[2] [x]");
  EXPECT_STREQ(text, "Backup of file %s failed!  Err = %d [x]");
}

TEST(Formats, FileNameIsThePartAfterTheLastSeparator) {
  // Both kinds of slash separate, even mixed in one path. A path that ends in a separator has an
  // empty name, not the last folder's.
  const struct {
    const char* path;
    const char* name;
  } kCases[] = {{"/var/backup/full.bak", "full.bak"}, {"C:\\sets\\a/b\\inc.bak", "inc.bak"},
                {"plain.bak", "plain.bak"},           {"/var/backup/", ""},
                {"", ""}};
  for (const auto& c : kCases) EXPECT_STREQ(vault::getFileName(c.path), c.name) << c.path;
}

TEST(Passwords, PrefixRulesAndPassphrase) {
  struct Case { const char* in; const char* out; };
  // The prefix counts only in capitals: "PASS:" alone is an empty password, while "pass:abc" is
  // itself the password. "file:" without a file name fails with null.
  const Case cases[] = {{"PASS:", ""}, {"pass:abc", "pass:abc"}, {"file:", nullptr},
                        {"secret", "secret"}};
  for (const auto& c : cases) {
    char out[256];
    char* got = TVGetPassword(c.in, out, sizeof out);
    if (!c.out) EXPECT_EQ(got, nullptr) << c.in;
    else ASSERT_NE(got, nullptr) << c.in;
    if (c.out) EXPECT_STREQ(out, c.out) << c.in;
  }
  char out[256];
  // 256 characters leave no room for the terminator in a buffer of 256, so the call fails and does
  // not cut the password.
  EXPECT_EQ(TVGetPassword(std::string(256, 'x').c_str(), out, sizeof out), nullptr);
  char phrase[256];
  // The passphrase is the password written twice and cut to 254 characters: 200 letters would make
  // 400 and are cut, while "ab" below becomes "abab".
  vault::MakePassphrase(std::string(200, 'p').c_str(), phrase);
  EXPECT_EQ(std::string(phrase), std::string(254, 'p'));
  vault::MakePassphrase("ab", phrase);
  EXPECT_STREQ(phrase, "abab");
}

// Seals a small key store into a blob before each test, so every test starts from a good one.
class KeystoreBlobTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SetUpKeystore();
    // The size asked for first is only what the buffer needs. The second call reports the bytes
    // really written, and the blob is cut to that, since its exact length is part of what the
    // checks verify.
    ASSERT_EQ(VESKBACK_GetBufferSize("0", 1, &size_), 0);
    blob_.resize(size_);
    uint32_t length = size_;
    ASSERT_EQ(VESKBACK_GetBackupData("pwpw", "0", 1, blob_.data(), &length), 0);
    blob_.resize(length);
  }
  uint32_t size_ = 0;
  std::vector<uint8_t> blob_;
};

TEST_F(KeystoreBlobTest, ChecksCatchDamageAndWrongPasswords) {
  EXPECT_EQ(VESKBACK_CheckBackupData("pwpw", blob_.data(), static_cast<uint32_t>(blob_.size())), 0);
  // A wrong password gives the same code as damage, so a caller cannot tell the two apart by the
  // result.
  EXPECT_EQ(VESKBACK_CheckBackupData("pwpx", blob_.data(), static_cast<uint32_t>(blob_.size())), -1416);
  auto bad = blob_;
  // The outer header takes 28 bytes, so byte 40 lies in the encrypted part.
  bad[40] ^= 1;
  EXPECT_EQ(VESKBACK_CheckBackupData("pwpw", bad.data(), static_cast<uint32_t>(bad.size())), -1416);
  EXPECT_EQ(VESKBACK_CheckBackupData("pwpw", blob_.data(), static_cast<uint32_t>(blob_.size()) - 1), -1416);
  // One byte less than the outer header: the length has to be checked before the header is read.
  EXPECT_EQ(VESKBACK_CheckBackupData("pwpw", blob_.data(), 27), -1416);

  uint8_t small[56];
  uint32_t length = sizeof small;
  EXPECT_EQ(VESKBACK_GetBackupData("pwpw", "0", 1, small, &length), 112);
}

TEST_F(KeystoreBlobTest, RestoreWritesTheFilesBack) {
  // The store is emptied first, so whatever is found afterwards came out of the blob.
  fs::remove_all(root_ / "ks");
  fs::create_directories(root_ / "ks");
  ASSERT_EQ(VESKBACK_RestoreBackupData("pwpw", "root", 4, blob_.data(),
                                       static_cast<uint32_t>(blob_.size())),
            0);
  EXPECT_EQ(ReadFile(root_ / "ks/0/user.key"), "user key bytes");
  EXPECT_EQ(ReadFile(root_ / "ks/sys.key").size(), 14u);
  // The account is looked up by name, and an unknown one has its own code. The number after the
  // name is its length without a terminator, here 17.
  EXPECT_EQ(VESKBACK_RestoreBackupData("pwpw", "no-such-user-here", 17, blob_.data(),
                                       static_cast<uint32_t>(blob_.size())),
            -14002);
}

// A link planted in the key store sends nothing outside it: the key file
// takes the link's place, and the rights of what lies outside stay as they
// were.
TEST_F(KeystoreBlobTest, RestoreNeverWritesOrChangesRightsThroughALink) {
  const fs::path ks = root_ / "ks";
  const fs::path victim = root_ / "victim";
  const fs::path elsewhere = root_ / "elsewhere";
  struct Case {
    const char* what;
    fs::path link;    // planted before the restore, pointing at target
    fs::path target;
    int result;
  };
  // A link in place of a file is replaced and the restore succeeds; a link in place of the user's
  // directory ends it with -14001, since every file below would land outside.
  const Case cases[] = {
      {"a system key file", ks / "sys.key", victim, 0},
      {"a user key file", ks / "0/user.key", victim, 0},
      {"beside the user's key files", ks / "0/other", victim, 0},
      {"the user's directory", ks / "0", elsewhere, -14001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all deletes a link itself and does not follow it, so the previous round's link cannot
    // take its target along.
    fs::remove_all(ks);
    fs::remove_all(elsewhere);
    fs::create_directories(ks / "0");
    fs::create_directories(elsewhere);
    WriteFile(victim, "outside");
    // Set to 0644 explicitly, so that a restore changing the rights through the link would show in
    // the check below, whatever the umask.
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::group_read | fs::perms::others_read);
    // The directory made above occupies the link's name in the last case and must go before the
    // link can be created.
    if (c.link == ks / "0") fs::remove(c.link);
    fs::create_symlink(c.target, c.link);
    EXPECT_EQ(VESKBACK_RestoreBackupData("pwpw", "root", 4, blob_.data(),
                                         static_cast<uint32_t>(blob_.size())),
              c.result);
    EXPECT_EQ(ReadFile(victim), "outside");
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (c.result == 0) {
      EXPECT_EQ(ReadFile(ks / "0/user.key"), "user key bytes");
      EXPECT_EQ(ReadFile(ks / "sys.key").size(), 14u);
      EXPECT_FALSE(fs::is_symlink(ks / "sys.key"));
      EXPECT_FALSE(fs::is_symlink(ks / "0/user.key"));
    }
  }
}

// Writes a 32-bit number high byte first and grows the vector when needed, so writing at its
// current size appends: 48 becomes 00 00 00 30.
void Put4(std::vector<uint8_t>* v, size_t at, uint32_t x) {
  if (v->size() < at + 4) v->resize(at + 4);
  for (int i = 0; i < 4; ++i) (*v)[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}

// A blob whose digests and cipher are right around a plaintext of our own.
std::vector<uint8_t> SealPlaintext(std::vector<uint8_t> plain, const char* passphrase) {
  uint64_t handle = 0;
  EXPECT_EQ(VSK_Init(&handle), 0);
  // The inner digest covers everything from byte 24 on and is stored in bytes 4 to 23. It has to
  // be in place before the encryption, which covers it too.
  EXPECT_EQ(vault::keystoreDigest(plain.data() + 24, static_cast<uint32_t>(plain.size() - 24),
                                  plain.data() + 4, 20), 0);
  // The cipher text may be longer than the plaintext, hence the spare 128 bytes. n goes in as the
  // room after the 28-byte header and comes back as the length used.
  std::vector<uint8_t> blob(plain.size() + 128);
  uint32_t n = static_cast<uint32_t>(blob.size() - 28);
  EXPECT_EQ(vault::keystorePbeCrypt(0, passphrase, plain.data(),
                                    static_cast<uint32_t>(plain.size()), blob.data() + 28, &n),
            0);
  blob.resize(n + 28);
  Put4(&blob, 0, 0x33313938);
  // The stored length counts the 20-byte digest and the cipher text, but not the two words before
  // them. The outer digest follows, taken over the encrypted bytes.
  Put4(&blob, 4, n + 20);
  EXPECT_EQ(vault::keystoreDigest(blob.data() + 28, n, blob.data() + 8, 20), 0);
  VSK_Shutdown();
  return blob;
}

TEST_F(KeystoreBlobTest, EntryWalkRefusesBadLengthsBeforeWritingAnything) {
  struct Case { const char* what; uint32_t next; uint32_t length; };
  // One good entry of 4 bytes for index 2, then a second entry as given.
  const Case cases[] = {{"length past the end", 0, 0x7fffffff},
                        {"next offset not after the bytes", 28 + 20 + 16 + 1 + 5, 1},
                        {"next offset wrapping", 0xfffffff0, 0xffffffe0}};
  for (const auto& c : cases) {
    fs::remove_all(root_ / "ks");
    fs::create_directories(root_ / "ks");
    // The first 28 bytes are the inner header; SealPlaintext fills in the digest at 4 to 23 later.
    std::vector<uint8_t> plain(28, 0);
    Put4(&plain, 0, 0x33313938);
    Put4(&plain, 24, 13);
    // An entry is four words and then its bytes: a marker, the offset of the next entry, the index
    // and the length. This one starts at 28 with 4 bytes of data, so the next is at 28 + 16 + 4 =
    // 48.
    Put4(&plain, 28, 0x33313938); Put4(&plain, 32, 48); Put4(&plain, 36, 2); Put4(&plain, 40, 4);
    Put4(&plain, 44, 0x41424344);
    // A zero in the case stands for the right offset, 65, so that only the length is wrong in that
    // case.
    Put4(&plain, 48, 0x33313938); Put4(&plain, 52, c.next ? c.next : 48 + 16 + 1);
    Put4(&plain, 56, 3); Put4(&plain, 60, c.length);
    plain.push_back('x');
    // The closing marker goes directly behind the last byte, at 65, where a correct next offset
    // points.
    Put4(&plain, plain.size(), 0x33313938);
    auto blob = SealPlaintext(plain, "pwpw");
    // The digests and the password are right, so the refusal has to come from the walk over the
    // entries, with a code other than the -1416 for damage.
    EXPECT_EQ(VESKBACK_RestoreBackupData("pwpw", "root", 4, blob.data(),
                                         static_cast<uint32_t>(blob.size())),
              -14000) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "ks/sys.key")) << c.what;
  }
}

}  // namespace
}  // namespace vaulttest

namespace vaulttest {
namespace {

// A reader without a set, with the job's language, log and error state;
// the log is open on the fixture's job log.
struct LoggedReader {
  // The result of opening the log is kept in a member because a fatal assertion cannot be used in
  // a constructor; each test checks it first.
  explicit LoggedReader(const std::string& logName) {
    opened = log.openLog(logName.c_str());
    err.setLogFile(&log);
    reader = std::make_unique<vault::RestoreFile>(&log, &err, &language);
  }
  vault::LangHandle language;
  vault::LogFile log{&language};
  vault::ErrorState err{&language};
  // Declared after the log and the error state it points to, so it is destroyed before them.
  std::unique_ptr<vault::RestoreFile> reader;  // made once the log is open
  int opened = -1;
};

TEST_F(EngineTest, ReaderAnswersStatusCallsByPhaseAndReportsVerification) {
  LoggedReader logged(Log());
  ASSERT_EQ(logged.opened, 0);
  vault::RestoreFile& reader = *logged.reader;
  vault::LogFile& log = logged.log;
  // Starts at a value that no check expects, so a call that leaves the answer unwritten is
  // noticed.
  uint64_t answer = 9;
  BkrRestoreRequest error{nullptr, 0, 0, &answer, DDSBKR_STATUS_ERROR, &reader};
  EXPECT_EQ(reader.status(&error), 0);
  EXPECT_EQ(answer, 1u);  // outside incrementals and logs: go on
  BkrRestoreRequest openLog{nullptr, 0, 0, &answer, 0x1a, &reader};
  // The open fails, yet it moves the reader on to the log phase: the same error status that was
  // answered with 1 before now gets 0, which ends the restore.
  EXPECT_EQ(reader.openRFLfile(&openLog), DDSBKR_NO_MORE_FILES);  // no log directory
  EXPECT_EQ(reader.status(&error), 0);
  EXPECT_EQ(answer, 0u);

  // The second letter is outside Latin-1; the log shows only its low byte, 0x41, as "A".
  const uint16_t server[] = {'S', 0x141, 0};
  const uint16_t replica[] = {'R', 0};
  // The first word counts the pairs that follow. In each pair the second word holds the replica in
  // its low half and the event in its high half, so 1 | (2 << 16) prints as r01 e002. The server
  // number prints in hex, the event in decimal: 10 gives e010. The lists differ in length, three
  // against two.
  const uint32_t local[] = {3, 0x10, 1 | (2u << 16), 0x11, 3 | (4u << 16), 0x12, 5};
  const uint32_t remote[] = {2, 0xa, 7 | (8u << 16), 0xb, 9 | (10u << 16)};
  DDSBkrVerifyStatus record{replica, server, local, remote, -6034, 0, &reader};
  EXPECT_EQ(reader.verifyStatus(&record), 0);
  log.closeLog();
  EXPECT_NE(ReadFile(Log()).find("Server: SA\n   Replica: R\n      Status: ERROR = -6034\n"
                                 "         Local TV             Remote TV\n"
                                 "         s10 r01 e002   sa r07 e008\n"
                                 "         s11 r03 e004   sb r09 e010\n"),
            std::string::npos)
      << ReadFile(Log());
}

// A log that is not there ends the logs when none follows it; while a later
// log lies in the directory it is a gap: the restore ends with
// DDSBKR_LOG_MISSING and the log names the missing file. A restore that
// ends at a log (damage, another chain) has the log name it too.
TEST_F(EngineTest, AMissingLogWithALaterOneInTheDirectoryIsAGap) {
  const fs::path logs = root_ / "rfl";
  // The last two names are not log numbers but sort after 00000004.log, so a plain comparison of
  // names would wrongly take them for later logs and see a gap at 4.
  for (const char* name : {"00000001.log", "00000003.log", "notalog.log", "0000000x.log"})
    WriteFile(logs / name, "log bytes");
  LoggedReader logged(Log());
  ASSERT_EQ(logged.opened, 0);
  vault::RestoreFile& reader = *logged.reader;
  vault::LogFile& log = logged.log;
  ASSERT_EQ(reader.setRflDirName(logs.string().c_str()), 0);
  uint64_t answer = 0;
  const struct {
    uint64_t number;
    // Log 2 is absent while 3 exists, so it is a gap; log 4 is absent with nothing after it, so it
    // is the normal end.
    int result;
  } cases[] = {{1, 0}, {2, DDSBKR_LOG_MISSING}, {3, 0}, {4, DDSBKR_NO_MORE_FILES}};
  for (const auto& c : cases) {
    BkrRestoreRequest open{nullptr, 0, 0, &answer, c.number, &reader};
    EXPECT_EQ(reader.openRFLfile(&open), c.result) << c.number;
  }
  // Log 3 is opened again because the loop ended on the request for 4; the error status that
  // follows has to name the log in use.
  BkrRestoreRequest open{nullptr, 0, 0, &answer, 3, &reader};
  ASSERT_EQ(reader.openRFLfile(&open), 0);
  BkrRestoreRequest error{nullptr, 0, 0, &answer, DDSBKR_STATUS_ERROR, &reader};
  EXPECT_EQ(reader.status(&error), 0);
  EXPECT_EQ(answer, 0u);
  log.closeLog();
  const std::string text = ReadFile(Log());
  const std::string dir = logs.string() + "/";
  EXPECT_NE(text.find("Unable to open log file: " + dir + "00000002.log"), std::string::npos) << text;
  // The normal end of the logs is not reported as a log that could not be opened.
  EXPECT_EQ(text.find("Unable to open log file: " + dir + "00000004.log"), std::string::npos) << text;
  EXPECT_NE(text.find("Error restore roll forward log " + dir + "00000003.log\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace vaulttest

// The server's own login, changing the server object's "tulvaneConfig",
// and who may change what.
#include <cstring>
#include <string>

#include "fixture.h"
#include "tree/referral.h"

namespace {

// The attribute has no value at first, and the write goes from a longer value to a shorter one, so
// bytes left over from the longer value would show up in the comparison.
TEST_F(DirTest, ServerRewritesItsConfigurationAndTheChangePersists) {
  int32_t c = OnServerObject(&contexts_);
  std::vector<std::string> values;
  EXPECT_EQ(ReadConfig(c, &values), TKC_ERR_NO_SUCH_ATTRIBUTE);

  const std::string longer = "<cfg><a>1</a><b>2</b></cfg>";
  const std::string shorter = "<cfg/>";
  ASSERT_EQ(Overwrite(c, longer), DS_OK);
  ASSERT_EQ(ReadConfig(c, &values), DS_OK);
  EXPECT_EQ(values, std::vector<std::string>{longer});
  ASSERT_EQ(Overwrite(c, shorter), DS_OK);
  ASSERT_EQ(ReadConfig(c, &values), DS_OK);
  EXPECT_EQ(values, std::vector<std::string>{shorter});

  // A restart of the server keeps the write.
  for (int32_t ctx : contexts_) TKCFreeContext(ctx);
  // The handles were freed just above and are dropped here, before OnServerObject adds a new one
  // to the same list.
  contexts_.clear();
  ASSERT_EQ(TreeServerClose(server_), DS_OK);
  // Opens the same directory with null where the remote server below is given a tree name and
  // password, so the value read next has to come from the store.
  server_ = OpenServer(dir_.path() + "/local", nullptr, nullptr);
  ASSERT_GE(server_, 0);
  ASSERT_EQ(TreeServerSetLocal(server_), DS_OK);
  c = OnServerObject(&contexts_);
  ASSERT_EQ(ReadConfig(c, &values), DS_OK);
  EXPECT_EQ(values, std::vector<std::string>{shorter});
}

// A value added beside the others, every value cleared, and a cleared value
// given back: each step reads as written, and a clear takes no bytes.
TEST_F(DirTest, ValuesAddedClearedAndGivenBack) {
  // One context runs the whole table, so each step starts from the values the step before left.
  // The order matters: adding "second" twice still leaves two values, and the refused clear leaves
  // both for the next clear to remove.
  int32_t c = OnServerObject(&contexts_);
  struct Step {
    uint32_t operation;
    std::string bytes;
    int code;
    std::vector<std::string> after;  // none: the read finds no value
  } steps[] = {
      {TKC_MODIFY_OVERWRITE, "first", DS_OK, {"first"}},
      {TKC_MODIFY_ADD_VALUE, "second", DS_OK, {"first", "second"}},
      {TKC_MODIFY_ADD_VALUE, "second", DS_OK, {"first", "second"}},
      {TKC_MODIFY_CLEAR_ATTRIBUTE, "x", DS_ERR_INVALID, {"first", "second"}},
      {TKC_MODIFY_CLEAR_ATTRIBUTE, "", DS_OK, {}},
      {TKC_MODIFY_CLEAR_ATTRIBUTE, "", DS_OK, {}},
      {TKC_MODIFY_ADD_VALUE, "second", DS_OK, {"second"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.operation) + " " + step.bytes);
    EXPECT_EQ(ModifyConfig(c, step.operation, step.bytes), step.code);
    std::vector<std::string> values;
    // An attribute without values reads as a missing attribute, not as an empty list, so an empty
    // `after` expects the error. Clearing it again still succeeds.
    EXPECT_EQ(ReadConfig(c, &values),
              step.after.empty() ? int(TKC_ERR_NO_SUCH_ATTRIBUTE) : int(DS_OK));
    EXPECT_EQ(values, step.after);
  }
}

TEST_F(DirTest, ModifyRefusals) {
  int32_t server = OnServerObject(&contexts_);
  int32_t admin = LoggedIn(u"admin.org", kAdminPassword);
  ASSERT_GE(admin, 0);
  // The administrator stands on the server object too, so the refusal below turns on who asks, not
  // on the entry.
  ASSERT_EQ(TKCResolveName(admin, TKC_RESOLVE_READ, U(u"CN=SERVER.O=org")), DS_OK);

  EXPECT_EQ(Overwrite(admin, "x"), TKC_ERR_NO_ACCESS);
  EXPECT_EQ(Overwrite(server, "x", TKC_SYNTAX_STRING), DS_ERR_INVALID);
  TKCValueRecord change{};
  // The other fields are filled as for a one-byte write, leaving the operation as the part
  // refused. The record is then reused, with one field changed for each further case.
  change.operation = 2;
  change.syntax = TKC_SYNTAX_OCTET_STRING;
  change.attribute = U(u"tulvaneConfig");
  change.length = 1;
  change.value = "x";
  EXPECT_EQ(TKCModifyEntry(server, 1, &change), DS_ERR_INVALID);
  change.operation = TKC_MODIFY_OVERWRITE;
  change.attribute = U(u"Password Hash");
  // Even the server's own login may not write this attribute.
  EXPECT_EQ(TKCModifyEntry(server, 1, &change), TKC_ERR_NO_ACCESS);
  change.attribute = U(u"noSuchAttribute");
  EXPECT_EQ(TKCModifyEntry(server, 1, &change), TKC_ERR_NO_SUCH_ATTRIBUTE);

  // All or nothing: a bad second change keeps the first from landing.
  TKCValueRecord two[2] = {change, change};
  // Both elements were copied while `change` named noSuchAttribute, so giving the first a valid
  // name leaves only the second bad.
  two[0].attribute = U(u"tulvaneConfig");
  EXPECT_EQ(TKCModifyEntry(server, 2, two), TKC_ERR_NO_SUCH_ATTRIBUTE);
  std::vector<std::string> values;
  EXPECT_EQ(ReadConfig(server, &values), TKC_ERR_NO_SUCH_ATTRIBUTE);

  // The public identity changes nothing.
  int32_t anonymous = Connected();
  ASSERT_EQ(TKCLoginAsPublic(anonymous), DS_OK);
  ASSERT_EQ(TKCResolveName(anonymous, TKC_RESOLVE_READ, U(u"admin.org")), DS_OK);
  EXPECT_EQ(Overwrite(anonymous, "x"), TKC_ERR_NO_ACCESS);
}

TEST_F(DirTest, ReferralsReachServersAndOnlyTheLocalOneLogsInAsServer) {
  TempDir other;
  int32_t remote = OpenServer(other.path(), "OTHER_TREE", kAdminPassword);
  ASSERT_GE(remote, 0);
  // Two bytes per character, low byte first. The embedded zeros are why lengths come from sizeof:
  // strlen would stop after the first letter.
  const char remoteUrl[] = "h\0t\0t\0p\0:\0/\0/\0o\0t\0h\0e\0r\0\0";
  const char localUrl[] = "h\0t\0t\0p\0:\0/\0/\0h\0e\0r\0e\0\0";
  ASSERT_EQ(TreeServerAddAddress(remote, 13, sizeof remoteUrl - 1, remoteUrl), DS_OK);
  // The local server is reached under the addresses of its own referral.
  ASSERT_EQ(DDSAddReferralAddress(13, sizeof localUrl - 1, localUrl), DS_OK);
  // A referral's wire layout: a count, then type, length and data.
  auto referralOf = [](const char* url, size_t length) {
    // Three four-byte words take 12 bytes and the address follows at offset 12, so the 3-byte
    // `nowhere` makes a 15-byte referral.
    std::vector<char> r(12 + length);
    uint32_t words[3] = {1, 13, uint32_t(length)};
    std::memcpy(r.data(), words, sizeof words);
    std::memcpy(r.data() + 12, url, length);
    return r;
  };

  int32_t c = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
  contexts_.push_back(c);
  uint16_t tree[TKC_TREE_NAME_BYTES / 2];
  // The referral is a temporary vector, so its bytes last only until the end of this statement.
  ASSERT_EQ(TKCConnectToReferral(c, 0, referralOf(remoteUrl, sizeof remoteUrl - 1).data()), DS_OK);
  ASSERT_EQ(TKCPing(c, nullptr, nullptr, 0, 0, tree), DS_OK);
  EXPECT_EQ(Text(tree), u"OTHER_TREE");
  EXPECT_EQ(DDSLoginAsServer(c), DS_ERR_INVALID);

  // The same context moves to the other server, and the ping shows it by the tree name before the
  // login is tried again.
  ASSERT_EQ(TKCConnectToReferral(c, 0, referralOf(localUrl, sizeof localUrl - 1).data()), DS_OK);
  ASSERT_EQ(TKCPing(c, nullptr, nullptr, 0, 0, tree), DS_OK);
  EXPECT_EQ(Text(tree), kTree);
  EXPECT_EQ(DDSLoginAsServer(c), DS_OK);

  const char nowhere[] = "x\0\0";
  EXPECT_EQ(TKCConnectToReferral(c, 0, referralOf(nowhere, sizeof nowhere - 1).data()),
            TREE_ERR_UNREACHABLE);
  // Withdrawn with the same type, length and bytes it was added with.
  DDSRemoveReferralAddress(13, sizeof localUrl - 1, localUrl);
  // Closed before `other`, the directory it was opened on, goes out of scope.
  TreeServerClose(remote);
}

}  // namespace

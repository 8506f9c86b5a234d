// The context table: handles are looked up, never followed; duplicates are
// independent of their original.
#include <climits>
#include <cstring>
#include <thread>

#include "fixture.h"

namespace {

// The arguments beside the handle are well formed, so DS_ERR_BAD_ARGUMENT can only come from the
// handle itself. A handle freed a moment ago must fare no better than a number that was never
// given out.
TEST_F(DirTest, UnknownHandlesAreRefused) {
  // Freed before the loop, and the loop creates no context: were the number given out again
  // meanwhile, the stale handle would name a live context and the refusals would prove nothing.
  int32_t freed = Connected();
  ASSERT_EQ(TKCFreeContext(freed), DS_OK);
  alignas(8) char buffer[128];
  uint16_t name[257];
  uint32_t count = 0, id = 0;
  int32_t copy = -1;
  TKCReadRequest request{U(u"CN"), 0, 0};
  for (int32_t forged : {int32_t(TKC_NO_CONTEXT), 0, 0x41414141, freed, INT32_MIN}) {
    SCOPED_TRACE(forged);
    EXPECT_EQ(TKCFreeContext(forged), DS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TKCSetContextFlags(forged, TKC_FLAGS_TOOLBOX, 0), DS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TKCSetContextBaseDN(forged, nullptr, nullptr), DS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TKCConnectToReferral(forged, 0, nullptr), DS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TKCResolveName(forged, TKC_RESOLVE_READ, U(u"admin.org")), DS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TKCLogin(forged, kAdminPassword), DS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TKCAuthenticateConnection(forged), DS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TKCGetServerName(forged, name, sizeof name, nullptr, 0), DS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TKCReadToBuffer(forged, &request, TKC_READ_VALUES, 128, 128, buffer, &count),
              DS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TKCDuplicateContext(forged, &copy), DS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TKCContextEntryID(forged, &id), DS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(DDSLoginAsServer(forged), DS_ERR_BAD_ARGUMENT);
  }
}

TEST_F(DirTest, DuplicateOutlivesItsOriginal) {
  int32_t original = LoggedIn(u"admin.org", kAdminPassword);
  ASSERT_GE(original, 0);
  // The login is admin's and the resolved entry is user's, so the CN read through the copy below
  // tells the two apart: "user" shows that the resolved entry was carried over, not the login
  // name.
  ASSERT_EQ(TKCResolveName(original, TKC_RESOLVE_READ, U(u"user.org")), DS_OK);
  int32_t copy = -1;
  ASSERT_EQ(TKCDuplicateContext(original, &copy), DS_OK);
  contexts_.push_back(copy);
  EXPECT_NE(copy, original);
  ASSERT_EQ(TKCFreeContext(original), DS_OK);

  // Same identity, same resolved entry, a working connection of its own.
  alignas(8) char buffer[256];
  uint32_t count = 0;
  TKCReadRequest request{U(u"CN"), 0, 0};
  ASSERT_EQ(TKCReadToBuffer(copy, &request, TKC_READ_VALUES, 256, 256, buffer, &count), DS_OK);
  ASSERT_EQ(count, 1u);
  TKCReadItem item;
  // Copied out instead of cast, since the buffer is a plain char array. The buffer stays in scope
  // while the item's value pointer is followed.
  std::memcpy(&item, buffer, sizeof item);
  EXPECT_EQ(Text(static_cast<const uint16_t*>(item.value)), u"user");

  // The base name came along: a relative name still resolves below the tree.
  EXPECT_EQ(TKCResolveName(copy, TKC_RESOLVE_READ, U(u"admin.org")), DS_OK);
}

TEST_F(DirTest, NamesAndBaseNames) {
  int32_t c = Connected();
  uint16_t name[257];
  uint32_t length = 0;
  ASSERT_EQ(TKCGetServerName(c, name, sizeof name, &length, 0), DS_OK);
  EXPECT_EQ(Text(name), u"CN=SERVER.O=org.T=TULVANE_TREE");
  // Characters without the terminator: 9 for CN=SERVER, 5 for O=org, 14 for T=TULVANE_TREE and 2
  // dots make 30.
  EXPECT_EQ(length, 30u);
  // 60 bytes hold the 30 characters but not the terminator. The length then changes its unit from
  // characters to bytes: (30 + 1) * 2 = 62.
  EXPECT_EQ(TKCGetServerName(c, name, 60, &length, 0), DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 62u);  // the bytes needed, terminator included
  uint16_t tree[TKC_TREE_NAME_BYTES / 2];
  ASSERT_EQ(TKCPing(c, nullptr, nullptr, 0, 0, tree), DS_OK);
  EXPECT_EQ(Text(tree), kTree);

  // Without a base name, a name is taken below the root.
  ASSERT_EQ(TKCSetContextBaseDN(c, nullptr, nullptr), DS_OK);
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u"admin.org")), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u"CN=SERVER.O=org.T=TULVANE_TREE")), DS_OK);
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u".user.org.TULVANE_TREE.")), DS_OK);
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u"")), DS_ERR_INVALID);

  std::u16string tooLong(TKC_NAME_BYTES / 2, u'a');
  // The text alone fills TKC_NAME_BYTES, so its terminator no longer fits. Base names and names to
  // resolve have the same limit.
  EXPECT_EQ(TKCSetContextBaseDN(c, U(tooLong), nullptr), DS_ERR_INVALID);
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(tooLong)), DS_ERR_INVALID);

  // Another delimiter table: '/' separates, so '.' is part of a value.
  const uint16_t slash[9] = {1, 1, '/', '/', '+', '=', '*', '\\', 0};
  // The base name is itself read with the new table, hence its slashes.
  ASSERT_EQ(TKCSetContextBaseDN(c, U(u"/TULVANE_TREE/"), slash), DS_OK);
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u"admin/org")), DS_OK);
  // The same text resolved under the dot table; now it is one value, "admin.org", and no entry has
  // that name.
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u"admin.org")), DS_ERR_NO_SUCH_ENTRY);
}

TEST_F(DirTest, ContextsOfSeveralThreadsDoNotMeet) {
  // Each thread logs in, reads and frees its own contexts while the others
  // do the same on the same server.
  std::vector<std::thread> threads;
  // One element per thread, sized before any thread starts. No lock is needed, as a thread touches
  // its own element and the sum is read after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; failures outlives the threads,
    // which are joined before it is read.
    threads.emplace_back([t, &failures] {
      const char16_t* user = t % 2 ? u"user.org" : u"admin.org";
      const char* password = t % 2 ? kUserPassword : kAdminPassword;
      const char16_t* expected = t % 2 ? u"user" : u"admin";
      for (int i = 0; i < 10; ++i) {
        int32_t c = TKC_NO_CONTEXT, copy = TKC_NO_CONTEXT;
        alignas(8) char buffer[256];
        uint32_t count = 0;
        TKCReadRequest request{U(u"CN"), 0, 0};
        // The chain stops at the first failing call. The read goes through the copy after its
        // original was freed, so the threads also exercise duplicates.
        bool ok = TKCCreateContext(nullptr, &c) == DS_OK &&
                  TKCSetContextBaseDN(c, U(u".TULVANE_TREE."), nullptr) == DS_OK &&
                  TKCConnectToReferral(c, 0, nullptr) == DS_OK &&
                  TKCResolveName(c, TKC_RESOLVE_LOGIN, U(user)) == DS_OK &&
                  TKCLogin(c, password) == DS_OK && TKCDuplicateContext(c, &copy) == DS_OK &&
                  TKCFreeContext(c) == DS_OK &&
                  TKCReadToBuffer(copy, &request, TKC_READ_VALUES, 256, 256, buffer, &count) ==
                      DS_OK &&
                  count == 1;
        if (ok) {
          TKCReadItem item;
          std::memcpy(&item, buffer, sizeof item);
          ok = Text(static_cast<const uint16_t*>(item.value)) == expected;
        }
        if (!ok) ++failures[size_t(t)];
        // When the chain stopped early, copy is still TKC_NO_CONTEXT, which the call refuses with
        // an error; the result is therefore ignored.
        TKCFreeContext(copy);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace

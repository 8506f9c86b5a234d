// The client calls that reach servers and ask them, against the two-tree
// network: every answer comes from the server the context reached.
#include <cstring>

#include "client.h"
#include "network.h"
#include "tree/unitext.h"

namespace {

// The buffer starts zeroed, so a failed call is reported here and then compares as an empty name.
std::u16string ServerOf(int32_t c) {
  uint16_t name[TKC_NAME_BYTES / 2] = {};
  EXPECT_EQ(TKCGetServerName(c, name, sizeof name, nullptr, nullptr), DS_OK);
  return Text(name);
}

constexpr char16_t kA[] = u"CN=SERVER.O=org.T=TREE1";
constexpr char16_t kServerB[] = u"CN=B.O=org.T=TREE1";
constexpr char16_t kServerC[] = u"CN=SERVER.O=org.T=TREE2";

TEST_F(NetTest, ConnectToAddressByTransportAndForm) {
  // The length is given because the bytes contain zeros; without it the string would end after
  // three bytes.
  const std::string tcpNowhere("\x02\x0c\x0a\x00\x00\x09", 6);
  // The two UDP cases differ only in the transport: over IP the UDP form reaches B by its TCP
  // address, with any transport the type must match. The short and long forms miss their lengths
  // of 6 and 12 by one byte and are refused before any lookup.
  struct Case {
    const char* what;
    uint32_t transport, type;
    std::string address;
    int expected;
    const char16_t* server;
  } cases[] = {
      {"TCP form", TKC_TRANSPORT_ANY, TKC_ADDRESS_TCP, kTcpA, DS_OK, kA},
      {"UDP form of a TCP address over IP", TKC_TRANSPORT_IP, TKC_ADDRESS_UDP, kTcpB, DS_OK, kServerB},
      {"UDP form taken as it stands", TKC_TRANSPORT_ANY, TKC_ADDRESS_UDP, kTcpB,
       TREE_ERR_UNREACHABLE, nullptr},
      {"QTX form", TKC_TRANSPORT_ANY, TKC_ADDRESS_QTX, kQtxC, DS_OK, kServerC},
      {"nobody there", TKC_TRANSPORT_ANY, TKC_ADDRESS_TCP, tcpNowhere, TREE_ERR_UNREACHABLE,
       nullptr},
      {"short TCP", TKC_TRANSPORT_ANY, TKC_ADDRESS_TCP, kTcpA.substr(0, 5), DS_ERR_BAD_ARGUMENT,
       nullptr},
      {"long QTX", TKC_TRANSPORT_ANY, TKC_ADDRESS_QTX, kQtxC + "x", DS_ERR_BAD_ARGUMENT, nullptr},
      {"QTX over IP", TKC_TRANSPORT_IP, TKC_ADDRESS_QTX, kQtxC, DS_ERR_BAD_ARGUMENT, nullptr},
      {"unknown transport", 7, TKC_ADDRESS_TCP, kTcpA, DS_ERR_BAD_ARGUMENT, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new context for each case, so that no connection is left over from the one before.
    int32_t c = Fresh();
    EXPECT_EQ(TKCConnectToAddress(c, k.transport, k.type, uint32_t(k.address.size()),
                                  k.address.data()),
              k.expected);
    if (k.server) EXPECT_EQ(ServerOf(c), k.server);
  }
  // An off server is not reached under its address.
  ASSERT_EQ(TreeServerSetOnline(c_, 0), DS_OK);
  // The address is well formed, so the refusal comes from the lookup and not from the argument
  // check.
  EXPECT_EQ(TKCConnectToAddress(Fresh(), 0, TKC_ADDRESS_QTX, 12, kQtxC.data()),
            TREE_ERR_UNREACHABLE);
}

TEST_F(NetTest, ConnectToServerByName) {
  // Typed, dotted and differently cased names all reach their server. A tree that nobody serves
  // and an entry that is no server both end as unreachable, not as a missing entry.
  struct Case {
    const char16_t* name;
    int expected;
    const char16_t* server;
  } cases[] = {
      {u"CN=B.O=org.T=TREE1", DS_OK, kServerB},
      {u".B.org.TREE1.", DS_OK, kServerB},
      {u"SERVER.ORG.tree2", DS_OK, kServerC},
      {u"CN=SERVER.O=org.T=TREE3", TREE_ERR_UNREACHABLE, nullptr},
      {u"admin.org.TREE1", TREE_ERR_UNREACHABLE, nullptr},
  };
  for (const Case& k : cases) {
    int32_t c = Fresh();
    EXPECT_EQ(TKCConnectToServerByName(c, 0, U(k.name)), k.expected);
    if (k.server) EXPECT_EQ(ServerOf(c), k.server);
  }
  // The name would be found, so it is the nonzero flags that are refused.
  EXPECT_EQ(TKCConnectToServerByName(Fresh(), 1, U(kServerB)), DS_ERR_BAD_ARGUMENT);
}

TEST_F(NetTest, TransportTypesAndReferralAreTheServersOwn) {
  int32_t c = On(c_);
  uint32_t types[4] = {};
  uint32_t count = 0;
  // No room at all: the call fails but still reports the one type C has so far.
  EXPECT_EQ(TKCTransportTypes(c, &count, types), DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(TreeServerAddAddress(c_, TKC_ADDRESS_TCP, 6, "\x02\x0c\x0a\x00\x00\x03"), DS_OK);
  // A second QTX address beside the one C started with: three addresses, but still two types
  // below.
  ASSERT_EQ(TreeServerAddAddress(c_, TKC_ADDRESS_QTX, 12, "\x00\x00\x00\x2b\x00\x00\x00\x00\x00\x01\x04\x51"), DS_OK);
  count = 4;
  ASSERT_EQ(TKCTransportTypes(c, &count, types), DS_OK);
  ASSERT_EQ(count, 2u);
  // The order is that of the first address of each type, and C's own QTX address came before the
  // added TCP one.
  EXPECT_EQ(types[0], uint32_t(TKC_ADDRESS_QTX));
  EXPECT_EQ(types[1], uint32_t(TKC_ADDRESS_TCP));
  // A fresh context has no server to ask.
  EXPECT_EQ(TKCTransportTypes(Fresh(), &count, types), DS_ERR_INVALID);

  // B's referral: one TCP address; the name comes with it.
  int32_t onB = On(b_);
  char referral[64];
  uint16_t name[TKC_NAME_BYTES / 2] = {};
  uint32_t length = 0;
  // 8 bytes are too few for B's referral, but the length needed is still reported.
  EXPECT_EQ(TKCGetServerName(onB, nullptr, 8, &length, referral), DS_ERR_BUFFER_TOO_SMALL);
  // An address count of 4 bytes, then type and length with 4 each, then the 6 bytes of the
  // address: 18 in all.
  EXPECT_EQ(length, 4u + 8u + 6u);
  // The size passed is the room for the referral, not for the name.
  ASSERT_EQ(TKCGetServerName(onB, name, sizeof referral, &length, referral), DS_OK);
  EXPECT_EQ(Text(name), kServerB);
  uint32_t words[3];
  std::memcpy(words, referral, sizeof words);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], uint32_t(TKC_ADDRESS_TCP));
  EXPECT_EQ(words[2], 6u);
  // The address follows the three words, at offset 12.
  EXPECT_EQ(std::string(referral + 12, 6), kTcpB);
  // The referral reaches the server again.
  int32_t back = Fresh();
  ASSERT_EQ(TKCConnectToReferral(back, 0, referral), DS_OK);
  EXPECT_EQ(ServerOf(back), kServerB);
}

TEST_F(NetTest, NameToIDStaysOnTheServerAndEntryInfoComesFromIt) {
  // server is an index into servers below; a null base leaves the context's base as it is, and a
  // null full marks a case that must fail.
  struct Case {
    const char* what;
    int32_t server;
    uint32_t flags;
    const char16_t* base;
    const char16_t* name;
    int expected;
    const char16_t* full;  // of the entry found
    const char16_t* cls;
  } cases[] = {
      {"full name", 0, TKC_NAMETOID_PLAIN, nullptr, u".B.org.TREE1.", DS_OK, kServerB, u"YCP Server"},
      {"relative to the base", 0, TKC_NAMETOID_PLAIN, u".TREE1.", u"admin.org", DS_OK,
       u"CN=admin.O=org.T=TREE1", u"User"},
      {"the base itself", 0, TKC_NAMETOID_PLAIN, u".TREE1.", u"", DS_OK, u"T=TREE1",
       u"Tree Root"},
      {"agent's full form", 0, TKC_NAMETOID_FULL, u".TREE1.", u"CN=B.O=org.T=TREE1", DS_OK, kServerB,
       u"YCP Server"},
      {"another tree's name: never moves", 0, TKC_NAMETOID_PLAIN, nullptr, u".SERVER.org.TREE2.",
       DS_ERR_NO_SUCH_ENTRY, nullptr, nullptr},
      {"the other tree's server", 2, TKC_NAMETOID_PLAIN, nullptr, u".SERVER.org.TREE2.", DS_OK,
       kServerC, u"YCP Server"},
      {"unknown flag", 0, 0x2, nullptr, u".B.org.TREE1.", DS_ERR_BAD_ARGUMENT, nullptr, nullptr},
  };
  int32_t servers[] = {a_, b_, c_};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int32_t c = On(servers[k.server]);
    if (k.base) ASSERT_EQ(TKCSetContextBaseDN(c, U(k.base), nullptr), DS_OK);
    EXPECT_EQ(TKCNameToID(c, k.flags, U(k.name)), k.expected);
    // A refused name leaves no entry to ask about.
    if (!k.full) continue;
    // Mirrors the packed reply of TKCGetEntryInfo with all four kinds asked for; the assertion
    // makes sure that the compiler adds no padding.
    struct {
      uint32_t id, sameId;
      uint16_t cls[TKC_CLASS_NAME_BYTES / 2];
      uint16_t name[TKC_NAME_BYTES / 2];
    } info;
    static_assert(sizeof info == 4 + 4 + TKC_CLASS_NAME_BYTES + TKC_NAME_BYTES);
    uint32_t kinds = TKC_INFO_ENTRY_ID | TKC_INFO_ID | TKC_INFO_BASE_CLASS | TKC_INFO_NAME;
    // One byte short is refused, which shows that the size is checked against the exact sum of the
    // fields.
    EXPECT_EQ(TKCGetEntryInfo(c, kinds, sizeof info - 1, &info), DS_ERR_BUFFER_TOO_SMALL);
    ASSERT_EQ(TKCGetEntryInfo(c, kinds, sizeof info, &info), DS_OK);
    uint32_t id = 0;
    ASSERT_EQ(TKCContextEntryID(c, &id), DS_OK);
    EXPECT_EQ(info.id, id);
    EXPECT_EQ(info.sameId, id);
    EXPECT_EQ(Text(info.cls), k.cls);
    EXPECT_EQ(Text(info.name), k.full);
    // Each server numbers its entries in its own range.
    EXPECT_EQ(id >> 16, uint32_t(k.server + 1));
  }
}

TEST_F(NetTest, EntryIdOfAnotherContextPlacesThisOne) {
  // Both contexts stand on B, so an ID means the same entry to both.
  int32_t finder = On(b_), placed = On(b_);
  ASSERT_EQ(TKCNameToID(finder, TKC_NAMETOID_PLAIN, U(u".admin.org.TREE1.")), DS_OK);
  uint32_t id = 0;
  ASSERT_EQ(TKCGetEntryInfo(finder, TKC_INFO_ENTRY_ID, 4, &id), DS_OK);
  uint32_t none = 0;
  // Connected, but not yet placed on an entry.
  EXPECT_EQ(TKCGetEntryInfo(placed, TKC_INFO_ENTRY_ID, 4, &none), DS_ERR_INVALID);
  ASSERT_EQ(TKCSetContextEntryID(placed, id), DS_OK);
  uint16_t name[TKC_NAME_BYTES / 2];
  ASSERT_EQ(TKCGetEntryInfo(placed, TKC_INFO_NAME, sizeof name, name), DS_OK);
  EXPECT_EQ(Text(name), u"CN=admin.O=org.T=TREE1");
  // The same number names nothing on A, whose IDs lie elsewhere.
  int32_t onA = On(a_);
  // Setting the ID succeeds because no server is asked; only the next call finds out that A has no
  // such entry.
  ASSERT_EQ(TKCSetContextEntryID(onA, id), DS_OK);
  EXPECT_EQ(TKCGetEntryInfo(onA, TKC_INFO_NAME, sizeof name, name), DS_ERR_NO_SUCH_ENTRY);
  // 0x4 is none of the known kinds and is refused before the server is asked.
  EXPECT_EQ(TKCGetEntryInfo(onA, 0x4, sizeof name, name), DS_ERR_BAD_ARGUMENT);
}

TEST_F(NetTest, ALocalContextNeverLeavesTheLocalServer) {
  // Starts on C, so that going local has to move the context to A.
  int32_t c = On(c_);
  ASSERT_EQ(TKCSetContextLocal(c, 0, 0), DS_OK);
  EXPECT_EQ(ServerOf(c), kA);
  // Resolves answer on A whatever their flags.
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u".B.org.TREE1.")), DS_OK);
  EXPECT_EQ(ServerOf(c), kA);
  // From A, the same flag takes an ordinary context over to TREE2, as the next test shows; a local
  // one stays and does not find the name.
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_MASTER, U(u".SERVER.org.TREE2.")), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(ServerOf(c), kA);
  // The reserved words must be 0.
  EXPECT_EQ(TKCSetContextLocal(c, 1, 0), DS_ERR_BAD_ARGUMENT);
}

TEST_F(NetTest, ResolveFlagsPickTheReplica) {
  // Each case checks the answer and also where the context stands afterwards. A failed resolve
  // must leave it on the server it came from, even when the flags allowed it to move.
  struct Case {
    const char* what;
    int32_t from;  // 0 A, 1 B, 2 C
    uint32_t flags;
    const char16_t* name;
    int expected;
    const char16_t* server;  // where the context stands after
  } cases[] = {
      {"none: the connected server", 1, 0, u".admin.org.TREE1.", DS_OK, kServerB},
      {"read: B's read/write replica", 1, TKC_RESOLVE_READ, u".admin.org.TREE1.", DS_OK, kServerB},
      {"write: B's replica is writable", 1, TKC_RESOLVE_WRITE, u".admin.org.TREE1.", DS_OK, kServerB},
      {"login", 1, TKC_RESOLVE_LOGIN, u".admin.org.TREE1.", DS_OK, kServerB},
      {"walk", 1, TKC_RESOLVE_WALK, u".admin.org.TREE1.", DS_OK, kServerB},
      {"master: moves to A", 1, TKC_RESOLVE_MASTER, u".admin.org.TREE1.", DS_OK, kA},
      {"master, as the merge tool asks", 1, 72, u".TREE1.", DS_OK, kA},
      {"another tree from an empty base", 0, TKC_RESOLVE_MASTER, u".TREE2.", DS_OK, kServerC},
      {"another tree, no replica flag", 0, 0, u".TREE2.", DS_ERR_NO_SUCH_ENTRY, kA},
      {"nowhere", 1, TKC_RESOLVE_READ, u".nobody.org.TREE1.", DS_ERR_NO_SUCH_ENTRY, kServerB},
      {"unknown tree", 1, TKC_RESOLVE_READ, u".TREE9.", DS_ERR_NO_SUCH_ENTRY, kServerB},
  };
  int32_t servers[] = {a_, b_, c_};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case needs its own context, since a resolve may move it to another server.
    int32_t c = On(servers[k.from]);
    EXPECT_EQ(TKCResolveName(c, k.flags, U(k.name)), k.expected);
    EXPECT_EQ(ServerOf(c), k.server);
  }
  // The master off: a read stays on B, the master cannot be had.
  ASSERT_EQ(TreeServerSetOnline(a_, 0), DS_OK);
  int32_t c = On(b_);
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u".admin.org.TREE1.")), DS_OK);
  // The entry itself is known on B, so the error is that the master cannot be reached, not that
  // the name is missing.
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_MASTER, U(u".admin.org.TREE1.")), TREE_ERR_UNREACHABLE);
  EXPECT_EQ(ServerOf(c), kServerB);
}

TEST_F(NetTest, ResolveWithConstraintFindsAServerOfTheVersion) {
  // One pair in words 1 and 2; the initializer sets the remaining words to 0, as the call demands.
  uint32_t constraint[16] = {1, TKC_CONSTRAINT_VERSION, 8500};
  TKCNameRecord name{1, DotDelims, U(u".TREE2.")};
  int32_t c = On(a_);
  // C holds TREE2 but is still below 8500. A version that is too low ends as a missing entry, and
  // the context stays on A.
  EXPECT_EQ(TKCResolveNameWithConstraint(c, constraint, &name), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(ServerOf(c), kA);
  ASSERT_EQ(TreeServerSetVersion(c_, 8500, 0), DS_OK);
  // The same request succeeds once C has the version asked for, and moves the context there.
  ASSERT_EQ(TKCResolveNameWithConstraint(c, constraint, &name), DS_OK);
  EXPECT_EQ(ServerOf(c), kServerC);

  // A replica kind with the version: the master of TREE1 is A at 900.
  uint32_t both[16] = {2, TKC_CONSTRAINT_REPLICA, TKC_RESOLVE_READ, TKC_CONSTRAINT_VERSION, 8500};
  TKCNameRecord admin{1, DotDelims, U(u".admin.org.TREE1.")};
  // Now B has both a readable replica of TREE1 and the version.
  ASSERT_EQ(TreeServerSetVersion(b_, 8500, 0), DS_OK);
  ASSERT_EQ(TKCResolveNameWithConstraint(c, both, &admin), DS_OK);
  EXPECT_EQ(ServerOf(c), kServerB);
  // Word 2 is the value of the first pair. The master A is too old and B, though new enough, is
  // not the master, so no server meets both pairs.
  both[2] = TKC_RESOLVE_MASTER;
  EXPECT_EQ(TKCResolveNameWithConstraint(c, both, &admin), DS_ERR_NO_SUCH_ENTRY);

  // 9 is not a known kind of constraint.
  uint32_t bad[16] = {1, 9, 1};
  EXPECT_EQ(TKCResolveNameWithConstraint(c, bad, &name), DS_ERR_BAD_ARGUMENT);
  // The 7 stands in word 5, past the only pair, and so makes the request invalid.
  uint32_t trailing[16] = {1, TKC_CONSTRAINT_VERSION, 8500, 0, 0, 7};
  EXPECT_EQ(TKCResolveNameWithConstraint(c, trailing, &name), DS_ERR_BAD_ARGUMENT);
  // Only name records of kind 1 are taken.
  TKCNameRecord wrongKind{2, DotDelims, U(u".TREE2.")};
  EXPECT_EQ(TKCResolveNameWithConstraint(c, constraint, &wrongKind), DS_ERR_BAD_ARGUMENT);
}

TEST_F(NetTest, PingAndPingExAnswerForTheServerReached) {
  // Gives B a version and a letter that differ from the defaults of A and C, so an answer from the
  // wrong server would show.
  ASSERT_EQ(TreeServerSetVersion(b_, 8500, 2), DS_OK);
  struct Case {
    int32_t server;
    uint32_t version, depth, replicas, letter;
    const char* narrow;
    const char16_t* tree;
  } cases[] = {
      {a_, TREE_SERVER_VERSION, 0, 1, 0, "CN=SERVER.O=org.T=TREE1", u"TREE1"},
      {b_, 8500, 0, 1, 2, "CN=B.O=org.T=TREE1", u"TREE1"},
      {c_, TREE_SERVER_VERSION, 0, 1, 0, "CN=SERVER.O=org.T=TREE2", u"TREE2"},
  };
  for (const Case& k : cases) {
    int32_t c = On(k.server);
    uint32_t version = 0;
    ASSERT_EQ(TKCPing(c, &version, nullptr, 0, 0, nullptr), DS_OK);
    EXPECT_EQ(version, k.version);
    TKCPingExReply r;
    // Filled with a pattern, so that a field the call leaves unwritten does not pass for a 0.
    std::memset(&r, 0xEE, sizeof r);
    ASSERT_EQ(TKCPingEx(c, 0x3002F, sizeof r, &r), DS_OK);
    // All the asked fields are held; the lowest bit asks for the held word itself, which never
    // lists itself, so 0x3002F comes back as 0x3002E.
    EXPECT_EQ(r.held, 0x3002Eu);
    EXPECT_EQ(r.version, k.version);
    EXPECT_EQ(r.depth, k.depth);
    EXPECT_EQ(r.replicas, k.replicas);
    EXPECT_EQ(r.letter, k.letter);
    // Comparing as a C string also needs the terminator after the narrow name.
    EXPECT_STREQ(r.narrowName, k.narrow);
    EXPECT_EQ(Text(r.treeName), k.tree);
  }
  int32_t c = On(a_);
  uint32_t time = 0;
  // An unknown field gives DS_ERR_INVALID here, not the bad argument that other calls use for
  // unknown bits.
  EXPECT_EQ(TKCPingEx(c, 0x100, sizeof time, &time), DS_ERR_INVALID);
  // Two words need 8 bytes and only 4 are offered.
  EXPECT_EQ(TKCPingEx(c, TKC_PING_TIME | TKC_PING_VERSION, 4, &time), DS_ERR_BUFFER_TOO_SMALL);
  ASSERT_EQ(TKCPingEx(c, TKC_PING_TIME, 4, &time), DS_OK);
  EXPECT_GT(time, 0u);
}

TEST_F(NetTest, TheTreeListHoldsEachAdvertisedTreeOnce) {
  int32_t c = On(a_);
  ASSERT_EQ(TKCNameToID(c, TKC_NAMETOID_PLAIN, U(TKC_NAME_TREES)), DS_OK);
  uint32_t id;
  // A context that lists the trees stands on no entry, so it has no ID to give.
  EXPECT_EQ(TKCContextEntryID(c, &id), DS_ERR_INVALID);
  // The context lists them to a callback.
  std::vector<std::u16string> listed;
  ASSERT_EQ(TKCListToCB(c, nullptr, 4096,
                        [](int32_t, const TKCListItem* item, void* user) {
                          static_cast<std::vector<std::u16string>*>(user)->push_back(
                              reinterpret_cast<const char16_t*>(item->name));
                          // Returning 0 keeps the listing going.
                          return 0;
                        },
                        &listed),
            DS_OK);
  // A and B both serve TREE1, yet it appears once.
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"TREE1", u"TREE2"}));
  std::vector<std::u16string> trees;
  ASSERT_EQ(dirclient::ListTrees(&trees), DS_OK);
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_EQ(trees[0], u"TREE1");
  EXPECT_EQ(trees[1], u"TREE2");
  // A server that is off, or closed, advertises nothing.
  ASSERT_EQ(TreeServerSetDatabaseOpen(c_, 0), DS_OK);
  ASSERT_EQ(dirclient::ListTrees(&trees), DS_OK);
  // C is the only server of TREE2, so the tree leaves the list with it.
  EXPECT_EQ(trees, std::vector<std::u16string>{u"TREE1"});
}

TEST_F(NetTest, ALoginOfOneServerHoldsOnItsTreesOthersOnly) {
  int32_t c = On(a_);
  // The login is made as the entry the context stands on, so the name has to be resolved first.
  ASSERT_EQ(TKCResolveName(c, 0, U(u".admin.org.TREE1.")), DS_OK);
  ASSERT_EQ(TKCLogin(c, kTree1Password), DS_OK);
  // The credential is bound to the entry logged in as: B's entry of the
  // name, seeded apart with a password record of its own, is another one.
  struct Case {
    uint32_t type;
    std::string address;
    int expected;
  } cases[] = {
      {TKC_ADDRESS_TCP, kTcpB, TKC_ERR_FAILED_AUTHENTICATION},
      {TKC_ADDRESS_QTX, kQtxC, TKC_ERR_FAILED_AUTHENTICATION},
      {TKC_ADDRESS_TCP, kTcpA, DS_OK},
  };
  // The same context goes through all the cases, carrying the login made on A. A comes last to
  // show that the two refusals did not cost the context its credential.
  for (const Case& k : cases) {
    // Connecting succeeds everywhere; it is the authentication that tells the servers apart.
    ASSERT_EQ(TKCConnectToAddress(c, 0, k.type, uint32_t(k.address.size()), k.address.data()),
              DS_OK);
    EXPECT_EQ(TKCAuthenticateConnection(c), k.expected);
  }
  // Logged in on B, the identity is B's entry of the same name: it reads there.
  ASSERT_EQ(TKCConnectToAddress(c, 0, TKC_ADDRESS_TCP, 6, kTcpB.data()), DS_OK);
  // Resolved again, because the login now has to name B's entry and not the one on A.
  ASSERT_EQ(TKCResolveName(c, 0, U(u".admin.org.TREE1.")), DS_OK);
  ASSERT_EQ(TKCLogin(c, kTree1Password), DS_OK);
  ASSERT_EQ(TKCAuthenticateConnection(c), DS_OK);
  ASSERT_EQ(TKCNameToID(c, TKC_NAMETOID_PLAIN, U(u".admin.org.TREE1.")), DS_OK);
  TKCReadRequest request{U(u"Group Membership"), 0, 0};
  char buffer[2048];
  uint32_t count = 0;
  // The answer is about the attribute: the entry was found and the read let through, but admin has
  // no group membership.
  EXPECT_EQ(TKCReadToBuffer(c, &request, TKC_READ_VALUES, 2048, sizeof buffer, buffer, &count),
            TKC_ERR_NO_SUCH_ATTRIBUTE);
}

}  // namespace

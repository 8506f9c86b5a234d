// The per-server knobs: off, closed, forced answers, holds, the log,
// version, clock and page size.
#include <string>
#include <thread>
#include <utility>
#include <cstdint>
#include <vector>

#include "network.h"
#include "tree/agent.h"
#include "tree/nameservice.h"
#include "tree/protocol.h"
#include "verbs.h"

namespace {

using dirclient::kPing;
using dirclient::kServerInfo;
using dirclient::kTime;

std::u16string TreeOf(int32_t c) {
  uint16_t tree[TKC_TREE_NAME_BYTES / 2] = {};
  EXPECT_EQ(TKCPing(c, nullptr, nullptr, 0, 0, tree), DS_OK);
  return Text(tree);
}

// The first word of the "Status" value of B's object, as A has it.
int StatusOfBOnA(int32_t admin) {
  EXPECT_EQ(TKCResolveName(admin, 0, U(u".B.org.TREE1.")), DS_OK);
  std::vector<std::string> values;
  const uint16_t* names[] = {U(u"Status"), nullptr};
  TKCReadCBRequest request{0, names, 0, 0};
  int rc = TKCReadToCB(admin, &request, TKC_READ_VALUES, 4096,
                       [](int32_t, const TKCValueRecord* v, void* user) {
                         static_cast<std::vector<std::string>*>(user)->emplace_back(
                             static_cast<const char*>(v->value), v->length);
                         return 0;
                       },
                       &values);
  if (rc) return rc;
  if (values.size() != 1 || values[0].size() != 4) return -1;
  return uint8_t(values[0][0]);
}

TEST_F(NetTest, AServerOffAnswersUnreachableAndItsTreeMarksItDown) {
  int32_t onB = On(b_);
  int32_t admin = On(a_);
  ASSERT_EQ(TKCResolveName(admin, 0, U(u".admin.org.TREE1.")), DS_OK);
  ASSERT_EQ(TKCLogin(admin, kTree1Password), DS_OK);

  ASSERT_EQ(TreeServerSetOnline(b_, 0), DS_OK);
  uint32_t version = 0;
  EXPECT_EQ(TKCPing(onB, &version, nullptr, 0, 0, nullptr), TREE_ERR_UNREACHABLE);
  EXPECT_EQ(TKCConnectToAddress(Fresh(), 0, 9, 6, kTcpB.data()), TREE_ERR_UNREACHABLE);
  EXPECT_EQ(StatusOfBOnA(admin), 1);
  ASSERT_EQ(TreeServerSetOnline(b_, 1), DS_OK);
  EXPECT_EQ(StatusOfBOnA(admin), 2);
  // Its connections went with it; new ones work.
  EXPECT_EQ(TKCNameToID(onB, TKC_NAMETOID_PLAIN, U(u".B.org.TREE1.")), TREE_ERR_UNREACHABLE);
  EXPECT_EQ(TKCNameToID(On(b_), TKC_NAMETOID_PLAIN, U(u".B.org.TREE1.")), DS_OK);
}

TEST_F(NetTest, AClosedDatabaseAnswersPingsWithoutItsTreeAndRefusesTheStore) {
  int32_t onB = On(b_);
  ASSERT_EQ(TreeServerSetDatabaseOpen(b_, 0), DS_OK);
  EXPECT_EQ(TreeOf(onB), u"");
  EXPECT_EQ(TKCNameToID(onB, TKC_NAMETOID_PLAIN, U(u".admin.org.TREE1.")), DS_ERR_DATABASE_CLOSED);
  TKCPingExReply reply{};
  ASSERT_EQ(TKCPingEx(onB, 0x3002F, sizeof reply, &reply), DS_OK);
  EXPECT_EQ(reply.held, uint32_t(TKC_PING_VERSION | TKC_PING_REPLICAS | TKC_PING_LETTER |
                                 TKC_PING_NARROW_NAME));
  ASSERT_EQ(TreeServerSetDatabaseOpen(b_, 1), DS_OK);
  EXPECT_EQ(TreeOf(onB), u"TREE1");
  EXPECT_EQ(TKCNameToID(onB, TKC_NAMETOID_PLAIN, U(u".admin.org.TREE1.")), DS_OK);

  // The local server's database is the local directory: its close is the
  // agent's.
  ASSERT_EQ(TreeServerSetDatabaseOpen(a_, 0), DS_OK);
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  EXPECT_EQ(state, 2u);
  EXPECT_EQ(TreeOf(On(a_)), u"");
  ASSERT_EQ(TreeServerSetDatabaseOpen(a_, 1), DS_OK);
  EXPECT_EQ(TreeOf(On(a_)), u"TREE1");
}

TEST_F(NetTest, ForcedAnswersCoverTheNextRequestsOfTheirVerbOnly) {
  int32_t onB = On(b_);
  ASSERT_EQ(TreeServerAnswerNext(b_, kPing, DS_ERR_BUSY, 2), DS_OK);
  uint32_t version = 0;
  TKCPingExReply reply{};
  struct Step {
    int (*call)(int32_t, uint32_t*, TKCPingExReply*);
    int expected;
  } steps[] = {
      {[](int32_t c, uint32_t* v, TKCPingExReply*) { return TKCPing(c, v, nullptr, 0, 0, nullptr); },
       DS_ERR_BUSY},
      // Another verb is not touched.
      {[](int32_t c, uint32_t*, TKCPingExReply* r) { return TKCPingEx(c, 0x3002F, 176, r); },
       DS_OK},
      {[](int32_t c, uint32_t* v, TKCPingExReply*) { return TKCPing(c, v, nullptr, 0, 0, nullptr); },
       DS_ERR_BUSY},
      {[](int32_t c, uint32_t* v, TKCPingExReply*) { return TKCPing(c, v, nullptr, 0, 0, nullptr); },
       DS_OK},
  };
  for (const Step& s : steps) EXPECT_EQ(s.call(onB, &version, &reply), s.expected);
  // A forced success carries no fields: the client finds the reply short.
  ASSERT_EQ(TreeServerAnswerNext(b_, kPing, 0, 1), DS_OK);
  EXPECT_EQ(TKCPing(onB, &version, nullptr, 0, 0, nullptr), DS_ERR_BAD_REPLY);
}

TEST_F(NetTest, EntryInformationAnswersToTheKnobsOfVerb2) {
  int32_t onB = On(b_);
  ASSERT_EQ(TKCNameToID(onB, TKC_NAMETOID_PLAIN, U(u".B.org.TREE1.")), DS_OK);
  uint32_t id = 0;
  ASSERT_EQ(TreeServerAnswerNext(b_, TREE_VERB_READ_ENTRY_INFO, DS_ERR_BUSY, 1), DS_OK);
  EXPECT_EQ(TKCGetEntryInfo(onB, TKC_INFO_ENTRY_ID, sizeof id, &id), DS_ERR_BUSY);
  EXPECT_EQ(TKCGetEntryInfo(onB, TKC_INFO_ENTRY_ID, sizeof id, &id), DS_OK);
  EXPECT_NE(id, 0u);

  ASSERT_EQ(TreeServerHoldVerb(b_, TREE_VERB_READ_ENTRY_INFO), DS_OK);
  int held = 1;
  std::thread reader([&] { held = TKCGetEntryInfo(onB, TKC_INFO_ENTRY_ID, sizeof id, &id); });
  ASSERT_EQ(TreeServerWaitHeld(b_, TREE_VERB_READ_ENTRY_INFO, 1, 30000), DS_OK);
  EXPECT_EQ(held, 1);
  ASSERT_EQ(TreeServerReleaseVerb(b_, TREE_VERB_READ_ENTRY_INFO), DS_OK);
  reader.join();
  EXPECT_EQ(held, DS_OK);
}

TEST_F(NetTest, AHeldVerbWaitsUntilReleasedWhileTheServerGoesOn) {
  int32_t first = On(b_), second = On(b_);
  ASSERT_EQ(TreeServerHoldVerb(b_, kPing), DS_OK);
  int results[2] = {1, 1};
  std::thread one([&] { results[0] = TKCPing(first, nullptr, nullptr, 0, 0, nullptr); });
  std::thread two([&] { results[1] = TKCPing(second, nullptr, nullptr, 0, 0, nullptr); });
  ASSERT_EQ(TreeServerWaitHeld(b_, kPing, 2, 30000), DS_OK);
  // Other verbs of the server still answer.
  TKCPingExReply reply{};
  EXPECT_EQ(TKCPingEx(On(b_), 0x3002F, sizeof reply, &reply), DS_OK);
  EXPECT_EQ(results[0], 1);
  ASSERT_EQ(TreeServerReleaseVerb(b_, kPing), DS_OK);
  one.join();
  two.join();
  EXPECT_EQ(results[0], DS_OK);
  EXPECT_EQ(results[1], DS_OK);
  // Released, the verb is no longer held.
  EXPECT_EQ(TKCPing(first, nullptr, nullptr, 0, 0, nullptr), DS_OK);

  // A held request of a server that goes off fails as the server is off.
  ASSERT_EQ(TreeServerHoldVerb(b_, kPing), DS_OK);
  std::thread three([&] { results[0] = TKCPing(first, nullptr, nullptr, 0, 0, nullptr); });
  ASSERT_EQ(TreeServerWaitHeld(b_, kPing, 1, 30000), DS_OK);
  ASSERT_EQ(TreeServerSetOnline(b_, 0), DS_OK);
  three.join();
  EXPECT_EQ(results[0], TREE_ERR_UNREACHABLE);
  EXPECT_EQ(TreeServerWaitHeld(b_, kServerInfo, 1, 0), DS_ERR_BUSY);
}

TEST_F(NetTest, TheLogNamesVerbConnectionAndSize) {
  int32_t onB = On(b_);
  ASSERT_EQ(TreeServerClearLog(b_), DS_OK);
  ASSERT_EQ(TKCPing(onB, nullptr, nullptr, 0, 0, nullptr), DS_OK);
  TKCPingExReply reply{};
  ASSERT_EQ(TKCPingEx(onB, 0x3002F, sizeof reply, &reply), DS_OK);
  // A protocol request counts its own fields, not the frame around them;
  // one the handler refuses is logged as it came.
  const char time[3] = {0, 1, 1};
  const char tooLong[40] = {0, 1, 1};
  uint32_t answer[3];
  uint32_t length = 0;
  ASSERT_EQ(TKCRequest(onB, kTime, sizeof time, time, sizeof answer, &length, answer), DS_OK);
  EXPECT_EQ(TKCRequest(onB, kTime, sizeof tooLong, tooLong, sizeof answer, &length, answer),
            DS_ERR_INVALID);
  TreeServerLogItem items[8];
  uint32_t count = 0;
  ASSERT_EQ(TreeServerGetLog(b_, 0, 8, items, &count), DS_OK);
  ASSERT_EQ(count, 4u);
  // The client's own requests give no room; a protocol request the room
  // its caller gave for the reply.
  struct Logged {
    uint32_t verb, size, room;
  } expected[] = {{kPing, 0, 0}, {kServerInfo, 0, 0}, {kTime, 3, 12}, {kTime, 40, 12}};
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(items[i].verb, expected[i].verb) << i;
    EXPECT_EQ(items[i].size, expected[i].size) << i;
    EXPECT_EQ(items[i].replyRoom, expected[i].room) << i;
  }
  EXPECT_NE(items[0].connection, 0u);
  EXPECT_EQ(items[0].connection, items[1].connection);
  ASSERT_EQ(TreeServerGetLog(b_, 1, 8, items, &count), DS_OK);
  EXPECT_EQ(count, 3u);
  // An off server receives nothing.
  ASSERT_EQ(TreeServerSetOnline(b_, 0), DS_OK);
  TKCPing(onB, nullptr, nullptr, 0, 0, nullptr);
  ASSERT_EQ(TreeServerGetLog(b_, 0, 8, items, &count), DS_OK);
  EXPECT_EQ(count, 4u);
}

// Letting the held requests go while holding on: the next request waits
// too, and the wait for it does not count the one let go, even before that
// one has run.
TEST_F(NetTest, ReleasingTheHeldKeepsHoldingTheNextRequest) {
  int32_t first = On(b_), second = On(b_);
  ASSERT_EQ(TreeServerHoldVerb(b_, kPing), DS_OK);
  int results[2] = {1, 1};
  std::thread one([&] { results[0] = TKCPing(first, nullptr, nullptr, 0, 0, nullptr); });
  ASSERT_EQ(TreeServerWaitHeld(b_, kPing, 1, 30000), DS_OK);
  ASSERT_EQ(TreeServerReleaseHeld(b_, kPing), DS_OK);
  EXPECT_EQ(TreeServerWaitHeld(b_, kPing, 1, 0), DS_ERR_BUSY);
  one.join();
  EXPECT_EQ(results[0], DS_OK);
  std::thread two([&] { results[1] = TKCPing(second, nullptr, nullptr, 0, 0, nullptr); });
  ASSERT_EQ(TreeServerWaitHeld(b_, kPing, 1, 30000), DS_OK);
  EXPECT_EQ(results[1], 1);
  ASSERT_EQ(TreeServerReleaseVerb(b_, kPing), DS_OK);
  two.join();
  EXPECT_EQ(results[1], DS_OK);
  EXPECT_EQ(TKCPing(first, nullptr, nullptr, 0, 0, nullptr), DS_OK);
}

// A forced answer can be set while requests of the verb wait in the server
// (a test steering the network while a tool waits): the held request gets
// it once let go, the next one is answered as usual.
TEST_F(NetTest, AnAnswerSetWhileARequestIsHeldReachesIt) {
  int32_t onB = On(b_);
  ASSERT_EQ(TreeServerHoldVerb(b_, kPing), DS_OK);
  int held = 1;
  std::thread pinger([&] { held = TKCPing(onB, nullptr, nullptr, 0, 0, nullptr); });
  ASSERT_EQ(TreeServerWaitHeld(b_, kPing, 1, 30000), DS_OK);
  ASSERT_EQ(TreeServerAnswerNext(b_, kPing, DS_ERR_BUSY, 1), DS_OK);
  ASSERT_EQ(TreeServerReleaseVerb(b_, kPing), DS_OK);
  pinger.join();
  EXPECT_EQ(held, DS_ERR_BUSY);
  EXPECT_EQ(TKCPing(onB, nullptr, nullptr, 0, 0, nullptr), DS_OK);
}

// A reply forced too large tells the protocol verb's caller it needs twice
// the room given, as the tools read it, so that the request sent again
// with a buffer of that size shows in the log; a request taking no reply
// is told the most there is.
TEST_F(NetTest, AForcedTooSmallAnswerAsksForTwiceTheRoom) {
  int32_t onB = On(b_);
  ASSERT_EQ(TreeServerClearLog(b_), DS_OK);
  const char time[3] = {0, 1, 1};
  std::vector<char> answer(48);
  uint32_t length = 0;
  ASSERT_EQ(TreeServerAnswerNext(b_, kTime, DS_ERR_BUFFER_TOO_SMALL, 2), DS_OK);
  ASSERT_EQ(TKCRequest(onB, kTime, sizeof time, time, uint32_t(answer.size()), &length,
                       answer.data()),
            DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 96u);
  answer.resize(length);
  length = 0;
  EXPECT_EQ(TKCRequest(onB, kTime, sizeof time, time, uint32_t(answer.size()), &length,
                       nullptr),
            DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, UINT32_MAX);
  EXPECT_EQ(TKCRequest(onB, kTime, sizeof time, time, uint32_t(answer.size()), &length,
                       answer.data()),
            DS_OK);
  EXPECT_GE(length, 4u);
  TreeServerLogItem items[4];
  uint32_t count = 0;
  ASSERT_EQ(TreeServerGetLog(b_, 0, 4, items, &count), DS_OK);
  ASSERT_EQ(count, 3u);
  const uint32_t rooms[] = {48, UINT32_MAX, 96};
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(items[i].size, 3u) << i;
    EXPECT_EQ(items[i].replyRoom, rooms[i]) << i;
  }
}

// The other-tree knob: pings and server information name the tree set,
// everything else stays the server's own tree's.
TEST_F(NetTest, AServerAnswersForTheTreeItIsToldToAndBackForItsOwn) {
  struct Bad {
    const char* name;
  } bad[] = {{"A.B"}, {"T=X"}, {"back\\slash"}, {"tab\there"},
             {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"}};
  for (const Bad& k : bad)
    EXPECT_EQ(TreeServerSetReportedTree(b_, k.name), DS_ERR_BAD_ARGUMENT) << k.name;
  EXPECT_EQ(TreeServerSetReportedTree(-7, "ELSEWHERE"), DS_ERR_NO_SUCH_ENTRY);
  ASSERT_EQ(TreeServerSetReportedTree(b_, "ELSEWHERE"), DS_OK);
  int32_t onB = On(b_);
  EXPECT_EQ(TreeOf(onB), u"ELSEWHERE");
  TKCPingExReply reply{};
  ASSERT_EQ(TKCPingEx(onB, 0x3002F, sizeof reply, &reply), DS_OK);
  EXPECT_EQ(Text(reply.treeName), u"ELSEWHERE");
  // Its names are still its own tree's, and A is untouched.
  EXPECT_EQ(TKCNameToID(onB, TKC_NAMETOID_PLAIN, U(u".B.org.TREE1.")), DS_OK);
  EXPECT_EQ(TreeOf(On(a_)), u"TREE1");
  // Closed, it names no tree; opened again, the knob holds.
  ASSERT_EQ(TreeServerSetDatabaseOpen(b_, 0), DS_OK);
  EXPECT_EQ(TreeOf(onB), u"");
  ASSERT_EQ(TreeServerSetDatabaseOpen(b_, 1), DS_OK);
  EXPECT_EQ(TreeOf(onB), u"ELSEWHERE");
  for (const char* own : {static_cast<const char*>(nullptr), ""}) {
    ASSERT_EQ(TreeServerSetReportedTree(b_, "ELSEWHERE"), DS_OK);
    ASSERT_EQ(TreeServerSetReportedTree(b_, own), DS_OK);
    EXPECT_EQ(TreeOf(onB), u"TREE1");
  }
}

TEST_F(NetTest, VersionClockAndTimeWordAreEachServersOwn) {
  ASSERT_EQ(TreeServerSetVersion(c_, 8500, 3), DS_OK);
  ASSERT_EQ(TreeServerSetClockOffset(c_, 75), DS_OK);
  ASSERT_EQ(TreeServerSetTimeSync(c_, 3, 0x2), DS_OK);
  EXPECT_EQ(TreeServerSetTimeSync(c_, 0, 0x2), DS_ERR_BAD_ARGUMENT);
  struct Case {
    int32_t server;
    uint32_t version, letter, word;
    int32_t offset;
  } cases[] = {{a_, TREE_SERVER_VERSION, 0, 0x506, 0}, {c_, 8500, 3, 0x302, 75}};
  for (const Case& k : cases) {
    int32_t c = On(k.server);
    uint32_t version = 0;
    ASSERT_EQ(TKCPing(c, &version, nullptr, 0, 0, nullptr), DS_OK);
    EXPECT_EQ(version, k.version);
    uint32_t fields[2] = {};
    ASSERT_EQ(TKCPingEx(c, TKC_PING_LETTER | TKC_PING_TIME, sizeof fields, fields), DS_OK);
    EXPECT_EQ(fields[0], k.letter);
    uint32_t seconds = 0, word = 0, local = 0, ignored = 0;
    ASSERT_EQ(TreeServerGetTime(k.server, &seconds, &word), DS_OK);
    ASSERT_EQ(TreeServerGetTime(a_, &local, &ignored), DS_OK);
    EXPECT_EQ(word, k.word);
    // The two readings of one clock lie a moment apart at most.
    EXPECT_LE(fields[1] - uint32_t(k.offset), local + 1);
    EXPECT_GE(seconds - uint32_t(k.offset) + 1, local);
  }
}

TEST_F(NetTest, PageSizeLimitsAReply) {
  int32_t admin = On(a_);
  ASSERT_EQ(TKCResolveName(admin, 0, U(u".admin.org.TREE1.")), DS_OK);
  ASSERT_EQ(TKCLogin(admin, kTree1Password), DS_OK);
  ASSERT_EQ(TKCResolveName(admin, 0, U(u".Tulvane Administrator.Tulvane Roles.org.TREE1.")), DS_OK);
  // The values of one read, and the value portions (verb 3 requests) it took.
  auto read = [&](uint32_t* portions) {
    EXPECT_EQ(TreeServerClearLog(a_), DS_OK);
    std::vector<char> buffer(65536);
    TKCReadRequest request{U(u"rbsContent"), 0, 0};
    uint32_t count = 0;
    EXPECT_EQ(TKCReadToBuffer(admin, &request, TKC_READ_VALUES, 60000, uint32_t(buffer.size()),
                              buffer.data(), &count),
              DS_OK);
    TreeServerLogItem items[64];
    uint32_t logged = 0;
    EXPECT_EQ(TreeServerGetLog(a_, 0, 64, items, &logged), DS_OK);
    *portions = 0;
    for (uint32_t i = 0; i < logged; ++i) *portions += items[i].verb == dirclient::kReadValues;
    return count;
  };
  uint32_t portions = 0;
  const uint32_t all = read(&portions);
  ASSERT_GT(all, 2u);
  EXPECT_EQ(portions, 1u);
  // Two values a portion: the same values, in as many portions as it takes.
  ASSERT_EQ(TreeServerSetPageSize(a_, 2), DS_OK);
  EXPECT_EQ(read(&portions), all);
  EXPECT_EQ(portions, (all + 1) / 2);
}

TEST_F(NetTest, ServersAreFoundByNameOnOrOff) {
  ASSERT_EQ(TreeServerSetOnline(b_, 0), DS_OK);
  struct Case {
    const char* name;
    int expected;
    int32_t server;
  } cases[] = {
      {"CN=B.O=org.T=TREE1", DS_OK, b_},
      {"B.org.TREE1", DS_OK, b_},
      {"b", DS_OK, b_},
      {"SERVER.org.TREE2", DS_OK, c_},
      {"SERVER", DS_OK, a_},  // two have it: the first
      {"D", DS_ERR_NO_SUCH_ENTRY, -1},
      {"", DS_ERR_BAD_ARGUMENT, -1},
  };
  for (const Case& k : cases) {
    int32_t found = -1;
    EXPECT_EQ(TreeServerFind(k.name, &found), k.expected) << k.name;
    EXPECT_EQ(found, k.server) << k.name;
  }
}

TEST_F(NetTest, NameServiceAnswerIsKeptPerServer) {
  uint32_t type = 0, length = 0;
  char data[16];
  EXPECT_EQ(TreeServerGetNameServiceAddress(b_, &type, sizeof data, &length, data),
            DS_ERR_NO_SUCH_ENTRY);
  ASSERT_EQ(TreeServerSetNameServiceAddress(b_, 9, 6, kTcpB.data()), DS_OK);
  EXPECT_EQ(TreeServerGetNameServiceAddress(b_, &type, 4, &length, data), DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 6u);
  ASSERT_EQ(TreeServerGetNameServiceAddress(b_, &type, sizeof data, &length, data), DS_OK);
  EXPECT_EQ(type, 9u);
  EXPECT_EQ(std::string(data, length), kTcpB);
  EXPECT_EQ(TreeServerGetNameServiceAddress(c_, &type, sizeof data, &length, data),
            DS_ERR_NO_SUCH_ENTRY);
  ASSERT_EQ(TreeServerSetNameServiceAddress(b_, 0, 0, nullptr), DS_OK);
  EXPECT_EQ(TreeServerGetNameServiceAddress(b_, &type, sizeof data, &length, data),
            DS_ERR_NO_SUCH_ENTRY);
}

// The name service answers a server's host name with the addresses it is
// reached by, one it is given later included, or with its knob's address
// alone while that is set.
TEST_F(NetTest, NameServiceFollowsTheServersAddresses) {
  using Answer = std::pair<int, std::vector<std::pair<uint32_t, std::string>>>;
  auto ask = [](const char* host) {
    NCAddress found[4];
    uint32_t count = 0;
    Answer answer{NCGetNameServiceAddresses(NC_LOOKUP_HOST, host, sizeof found, found, &count), {}};
    for (uint32_t i = 0; answer.first == DS_OK && i < count; ++i) {
      answer.second.emplace_back(
          found[i].type, std::string(static_cast<const char*>(found[i].data), found[i].length));
    }
    return answer;
  };
  EXPECT_EQ(ask("B"), (Answer{DS_OK, {{9, kTcpB}}}));
  const std::string added("\x02\x0c\x0a\x00\x00\x16", 6);
  ASSERT_EQ(TreeServerAddAddress(b_, 9, 6, added.data()), DS_OK);
  EXPECT_EQ(ask("b"), (Answer{DS_OK, {{9, kTcpB}, {9, added}}}));
  ASSERT_EQ(TreeServerSetNameServiceAddress(b_, 9, 6, added.data()), DS_OK);
  EXPECT_EQ(ask("B"), (Answer{DS_OK, {{9, added}}}));
  ASSERT_EQ(TreeServerSetNameServiceAddress(b_, 0, 0, nullptr), DS_OK);
  EXPECT_EQ(ask("B").second.size(), 2u);
  // No server has the name; a full name is no host name.
  EXPECT_EQ(ask("D").first, DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(ask("B.org.TREE1").first, DS_ERR_NO_SUCH_ENTRY);
}

}  // namespace

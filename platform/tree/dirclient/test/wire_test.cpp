// A server's handlers take malformed requests apart without harm: every
// request cut short, or carrying bytes beyond its fields, is refused with
// DS_ERR_INVALID before it changes anything.
#include "codec.h"
#include "fixture.h"
#include "registry.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "verbs.h"

namespace {

using dirclient::Bytes;
using dirclient::DirServer;
using dirclient::FindServer;
using dirclient::kAuthenticate;
using dirclient::kConnect;
using dirclient::kDisconnect;
using dirclient::kListPartitions;
using dirclient::kLogin;
using dirclient::kModify;
using dirclient::kPing;
using dirclient::kPrivileges;
using dirclient::kReadValues;
using dirclient::kResolve;
using dirclient::kSearch;
using dirclient::Reader;
using dirclient::Writer;

// A new connection to the server, straight through its handler.
void Connect(DirServer& server, uint32_t* connection) {
  Bytes reply;
  ASSERT_EQ(server.handle(kConnect, {}, &reply), DS_OK);
  Reader r(reply);
  uint32_t status = 1;
  ASSERT_EQ(r.u32(&status), DS_OK);
  ASSERT_EQ(r.u32(connection), DS_OK);
  ASSERT_EQ(status, 0u);
}

int32_t Answer(DirServer& server, uint32_t verb, const Bytes& request) {
  Bytes reply;
  EXPECT_EQ(server.handle(verb, request, &reply), DS_OK);
  Reader in(reply);
  uint32_t status = 0;
  EXPECT_EQ(in.u32(&status), DS_OK);
  return int32_t(status);
}

// The rights the connection's identity has on `entry`'s "CN" (0 for the
// public identity, all of them for the server).
uint32_t RightsOn(DirServer& server, uint32_t connection, uint32_t entry) {
  Bytes reply;
  EXPECT_EQ(server.handle(kPrivileges, Writer().u32(connection).u32(entry).text(u"CN").take(),
                          &reply),
            DS_OK);
  Reader in(reply);
  uint32_t status = 1, rights = 0;
  EXPECT_EQ(in.u32(&status), DS_OK);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(in.u32(&rights), DS_OK);
  return rights;
}

TEST_F(DirTest, MalformedRequestsAreRefused) {
  std::shared_ptr<DirServer> server = FindServer(server_);
  ASSERT_TRUE(server);
  uint32_t connection = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(*server, &connection));
  Bytes reply;
  uint32_t status = 0;
  // The connection acts as the server, so that each request gets past its
  // identity check to its fields.
  const std::string own = server->ownCredential();
  ASSERT_EQ(Answer(*server, kAuthenticate,
                   Writer().u32(connection).text(server->name()).data(own.data(), own.size())
                       .take()),
            DS_OK);
  const uint32_t self = server->entryId();
  const uint32_t all = RightsOn(*server, connection, self);
  ASSERT_NE(all & TKC_RIGHT_SUPERVISOR, 0u);

  struct Request {
    uint32_t verb;
    Bytes bytes;
  } requests[] = {
      {kDisconnect, Writer().u32(connection + 1000).take()},
      {kResolve, Writer().u32(connection).text(u"admin.org.TULVANE_TREE").take()},
      {kLogin, Writer().u32(0x8001).data("pw", 2).take()},
      {kAuthenticate, Writer().u32(connection).u32(0).data("", 0).take()},
      {kReadValues, Writer()
                        .u32(connection)
                        .u32(4096)
                        .u32(0)
                        .u32(0xFFFFFFFF)
                        .u32(0x8001)
                        .u32(1)
                        .boolean(false)
                        .align()
                        .u32(1)
                        .align()
                        .text(u"CN")
                        .take()},
      {kModify,
       Writer().u32(connection).u32(0x8001).u32(1).u32(5).u32(9).text(u"x").data("", 0).take()},
      {kListPartitions, Writer().u32(connection).u32(0).u32(5).take()},
      {kSearch, Writer()
                    .u32(connection)
                    .u32(0x8001)
                    .u32(0)
                    .u32(TKC_SEARCH_SUBTREE)
                    .u32(TREE_INFO_ENTRY_ID)
                    .u32(TKC_FILTER_CLASS)
                    .text(u"User")
                    .u32(1)
                    .text(u"CN")
                    .u32(0)
                    .u32(10)
                    .u32(4096)
                    .take()},
      {kPrivileges, Writer().u32(connection).u32(0x8001).text(u"CN").take()},
  };
  for (const Request& q : requests) {
    // Every strict prefix of the request lacks a field (the empty string
    // field is 4 bytes of length).
    for (size_t cut = 0; cut < q.bytes.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "verb " << q.verb << " cut at " << cut);
      Bytes part(q.bytes.begin(), q.bytes.begin() + cut);
      ASSERT_EQ(server->handle(q.verb, part, &reply), DS_OK);
      Reader in(reply);
      ASSERT_EQ(in.u32(&status), DS_OK);
      EXPECT_EQ(int32_t(status), DS_ERR_INVALID);
      EXPECT_TRUE(in.atEnd());
    }
    Bytes longer = q.bytes;
    longer.push_back('!');
    EXPECT_EQ(Answer(*server, q.verb, longer), DS_ERR_INVALID)
        << "verb " << q.verb << " with a trailing byte";
    // The connection is as it was: still there, still the server's.
    EXPECT_EQ(RightsOn(*server, connection, self), all) << "verb " << q.verb;
  }
  // A session request that would change the connection, with a stray byte.
  Bytes publicAgain = Writer().u32(connection).text(u"").data("", 0).raw("!", 1).take();
  EXPECT_EQ(Answer(*server, kAuthenticate, publicAgain), DS_ERR_INVALID);
  EXPECT_EQ(RightsOn(*server, connection, self), all);
  EXPECT_EQ(Answer(*server, kDisconnect, Writer().u32(connection).raw("!", 1).take()),
            DS_ERR_INVALID);
  EXPECT_EQ(RightsOn(*server, connection, self), all);
  EXPECT_EQ(Answer(*server, kConnect, Writer().raw("!", 1).take()), DS_ERR_INVALID);
  uint32_t next = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(*server, &next));
  // The refused connect made no connection of its own.
  EXPECT_EQ(next, connection + 1);
  EXPECT_EQ(Answer(*server, kPing, Writer().raw("!", 1).take()), DS_ERR_INVALID);
  // A string field without its terminator, and an unknown verb.
  Bytes unterminated = Writer().u32(connection).data("a\0b\0", 4).take();
  EXPECT_EQ(Answer(*server, kResolve, unterminated), DS_ERR_INVALID);
  // A search naming more attributes than it carries, or than a search takes.
  for (uint32_t count : {2u, 65u, 0xFFFFFFFFu}) {
    Bytes overlong = Writer()
                         .u32(connection)
                         .u32(0x8001)
                         .u32(0)
                         .u32(TKC_SEARCH_SUBTREE)
                         .u32(TREE_INFO_ENTRY_ID)
                         .u32(0)
                         .text(u"")
                         .u32(count)
                         .text(u"CN")
                         .u32(0)
                         .u32(10)
                         .u32(4096)
                         .take();
    ASSERT_EQ(server->handle(kSearch, overlong, &reply), DS_OK);
    Reader answer(reply);
    ASSERT_EQ(answer.u32(&status), DS_OK);
    EXPECT_EQ(int32_t(status), DS_ERR_INVALID) << count;
  }
  ASSERT_EQ(server->handle(77, {}, &reply), DS_OK);
  Reader in(reply);
  ASSERT_EQ(in.u32(&status), DS_OK);
  EXPECT_EQ(int32_t(status), DS_ERR_INVALID);
}

}  // namespace

namespace {

using dirclient::DirServer;

uint32_t Status(const Bytes& reply) {
  Reader in(reply);
  uint32_t status = 0;
  EXPECT_EQ(in.u32(&status), DS_OK);
  return status;
}

// A change followed by a stray byte is refused before anything is written.
TEST_F(DirTest, ModifyWithATrailingByteChangesNothing) {
  std::shared_ptr<DirServer> server = FindServer(server_);
  ASSERT_TRUE(server);
  uint32_t connection = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(*server, &connection));
  Bytes reply;
  std::string credential = server->ownCredential();
  ASSERT_EQ(server->handle(kAuthenticate,
                           Writer()
                               .u32(connection)
                               .text(server->name())
                               .data(credential.data(), credential.size())
                               .take(),
                           &reply),
            DS_OK);
  ASSERT_EQ(Status(reply), 0u);

  auto change = [&](const std::string& bytes) {
    return Writer()
        .u32(connection)
        .u32(server->entryId())
        .u32(1)
        .u32(TKC_MODIFY_OVERWRITE)
        .u32(TKC_SYNTAX_OCTET_STRING)
        .text(u"tulvaneConfig")
        .data(bytes.data(), bytes.size())
        .take();
  };
  Bytes stray = change("refused");
  stray.push_back('!');
  ASSERT_EQ(server->handle(kModify, stray, &reply), DS_OK);
  EXPECT_EQ(int32_t(Status(reply)), DS_ERR_INVALID);

  std::vector<int32_t> owned;
  int32_t c = OnServerObject(&owned);
  std::vector<std::string> values;
  int rc = ReadConfig(c, &values);
  EXPECT_TRUE(rc == TKC_ERR_NO_SUCH_ATTRIBUTE ||
              (rc == DS_OK && values != std::vector<std::string>{"refused"}));

  ASSERT_EQ(server->handle(kModify, change("taken"), &reply), DS_OK);
  EXPECT_EQ(Status(reply), 0u);
  ASSERT_EQ(ReadConfig(c, &values), DS_OK);
  EXPECT_EQ(values, std::vector<std::string>{"taken"});
  for (int32_t o : owned) TKCFreeContext(o);
}

}  // namespace

// A ring read from another server: verb 3 of the Replica attribute on B
// carries each value with its server named, and the local agent's packet
// codec (slot 95) reads it back into the value the local store holds.
#include <gtest/gtest.h>

#include <algorithm>

#include "ring_fixture.h"
#include "treestore/ring.h"
#include "tree/cia.h"
#include "tree/protocol.h"
#include "tree/wire.h"

namespace {

using treestore::DecodeReplica;
using treestore::Entries;
using treestore::kOk;
using treestore::kSynReplicaPointer;
using treestore::ReplicaRecord;
using treestore::ValueRecord;
using treestore::Values;
using ringtest::RingTest;

class RingWireTest : public RingTest {
 protected:
  void TearDown() override {
    for (int32_t c : contexts_) TKCFreeContext(c);
    if (cia_) cia_->logout(&module_);
    RingTest::TearDown();
  }
  uint32_t module_ = 0;
  CIAStructure* cia_ = nullptr;
  std::vector<int32_t> contexts_;
};

TEST_F(RingWireTest, AReplicaReadFromAnotherServerDecodesToTheLocalRing) {
  // A's ring as its store holds it: the same servers, under A's IDs.
  uint32_t replicaAttr = Attr(0, u"Replica");
  std::vector<std::vector<uint8_t>> local;
  ValueRecord v;
  for (int st = Values(S(0)).firstOf(Id(0, u"T=RING"), replicaAttr, &v); st == kOk;
       st = Values(S(0)).next(v, &v))
    local.push_back(v.data);
  ASSERT_EQ(local.size(), 3u);
  Drop();

  int32_t c = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
  contexts_.push_back(c);
  ASSERT_EQ(TKCSetContextBaseDN(c, U(u".RING."), nullptr), DS_OK);
  ASSERT_EQ(TKCConnectToServerByName(c, 0, U(u".CN=B.O=org.T=RING")), DS_OK);
  ASSERT_EQ(TKCResolveName(c, 0, U(u"admin.org")), DS_OK);
  ASSERT_EQ(TKCLogin(c, "ring-Secret"), DS_OK);
  ASSERT_EQ(TKCNameToID(c, TKC_NAMETOID_PLAIN, U(u".RING.")), DS_OK);
  uint32_t root = 0;
  ASSERT_EQ(TKCContextEntryID(c, &root), DS_OK);

  // Version 0, as the ring read asks: one name, values only.
  std::vector<char> buf(4096);
  char* at = buf.data();
  char* end = buf.data() + buf.size();
  const std::u16string name = u"Replica";
  std::vector<uint16_t> units(name.begin(), name.end());
  units.push_back(0);
  ASSERT_EQ(WPutInt32(&at, end, 0), DS_OK);
  ASSERT_EQ(WPutInt32(&at, end, TREE_NO_ITERATION), DS_OK);
  ASSERT_EQ(WPutInt32(&at, end, root), DS_OK);
  ASSERT_EQ(WPutInt32(&at, end, TREE_READ_VALUES), DS_OK);
  ASSERT_EQ(WPutBoolean(&at, end, 0), DS_OK);
  ASSERT_EQ(WPutAlign32(&at, end, buf.data()), DS_OK);
  ASSERT_EQ(WPutInt32(&at, end, 1), DS_OK);
  ASSERT_EQ(WPutAlign32(&at, end, buf.data()), DS_OK);
  ASSERT_EQ(WPutString(&at, end, units.data()), DS_OK);
  uint32_t length = 0;
  ASSERT_EQ(TKCRequest(c, TREE_VERB_READ, uint32_t(at - buf.data()), buf.data(),
                       uint32_t(buf.size()), &length, buf.data()),
            DS_OK);

  const char* in = buf.data();
  const char* last = buf.data() + length;
  uint32_t iteration = 0, info = 0, attrs = 0, syntax = 0, count = 0;
  uint16_t attrName[64];
  ASSERT_EQ(WGetInt32(&in, last, &iteration), DS_OK);
  ASSERT_EQ(WGetInt32(&in, last, &info), DS_OK);
  ASSERT_EQ(WGetInt32(&in, last, &attrs), DS_OK);
  ASSERT_EQ(WGetInt32(&in, last, &syntax), DS_OK);
  ASSERT_EQ(WGetString(&in, last, 64, attrName), DS_OK);
  ASSERT_EQ(WGetAlign32(&in, last, buf.data()), DS_OK);
  ASSERT_EQ(WGetInt32(&in, last, &count), DS_OK);
  EXPECT_EQ(iteration, TREE_NO_ITERATION);
  EXPECT_EQ(attrs, 1u);
  EXPECT_EQ(syntax, uint32_t(kSynReplicaPointer));
  ASSERT_EQ(count, 3u);

  uint32_t version = 0;
  ASSERT_EQ(DDSLoginCIA(0x5183, 85, &module_, &version, &cia_), DS_OK);
  // Every value carries its referral, a server without addresses (each
  // server here) its count 0: the agent's syntax check takes each.
  for (const std::vector<uint8_t>& value : local)
    EXPECT_EQ(cia_->validateValue(0, kSynReplicaPointer, 0, 0, value.size(), value.data()), DS_OK);
  std::vector<std::vector<uint8_t>> decoded;
  std::vector<std::u16string> servers;
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(WGetAlign32(&in, last, buf.data()), DS_OK);
    // As a reader of another tree's ring takes a value: its length, the
    // server's name, then type, replica number and referral; the remote
    // root ID after them.
    const char* field = in;
    uint32_t size = 0, type = 0, number = 0, remote = 0, referralSize = 0;
    ASSERT_EQ(WGetInt32(&field, last, &size), DS_OK);
    const char* valueEnd = field + size;
    ASSERT_LE(valueEnd, last);
    uint16_t server[257];
    const char* referral = nullptr;
    ASSERT_EQ(WGetString(&field, valueEnd, 257, server), DS_OK);
    ASSERT_EQ(WGetAlign32(&field, valueEnd, buf.data()), DS_OK);
    ASSERT_EQ(WGetInt32(&field, valueEnd, &type), DS_OK);
    ASSERT_EQ(WGetInt32(&field, valueEnd, &number), DS_OK);
    ASSERT_EQ(WGetReferral(&field, valueEnd, &referralSize, &referral), DS_OK);
    ASSERT_EQ(WGetAlign32(&field, valueEnd, buf.data()), DS_OK);
    ASSERT_EQ(WGetInt32(&field, valueEnd, &remote), DS_OK);
    EXPECT_EQ(field, valueEnd);
    servers.emplace_back(reinterpret_cast<const char16_t*>(server));
    CIAValueRecord rec{};
    rec.attrID = replicaAttr;
    ASSERT_EQ(cia_->readPacketValue(0, &in, last, -1, &rec), DS_OK) << i;
    const uint8_t* p = static_cast<const uint8_t*>(rec.data);
    decoded.emplace_back(p, p + rec.size);
    EXPECT_EQ(cia_->validateValue(0, kSynReplicaPointer, 0, 0, rec.size, rec.data), DS_OK) << i;
    cia_->freeAgentMemory(rec.data);
    // Both readers take the same fields.
    ReplicaRecord r;
    ASSERT_EQ(DecodeReplica(decoded.back().data(), decoded.back().size(), &r), kOk);
    EXPECT_EQ(r.type | r.state << 16, type);
    EXPECT_EQ(r.number, number);
    EXPECT_EQ(r.remoteId, remote);
    std::u16string name;
    ASSERT_EQ(Entries(S(0)).distinguishedName(r.server, &name), kOk);
    EXPECT_EQ(name, servers.back());
    Drop();
  }
  EXPECT_EQ(in, last);
  std::sort(local.begin(), local.end());
  std::sort(decoded.begin(), decoded.end());
  EXPECT_EQ(decoded, local);
}

}  // namespace

// The server network address repair on the sample network: the name
// services' look-ups, and repairs of B's addresses (a new address, a wrong
// one planted) and of every known server. Each repair case starts from the
// network as this program first found it and leaves it so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "handlers.h"
#include "netaddress.h"
#include "referrals.h"
#include "tree/dsutil.h"
#include "tree/nameservice.h"
#include "tree/tkc.h"
#include "tree/wire.h"
#include "treestore/compare.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/store.h"

namespace mendtest {
namespace {

using mendkit::mnlGetDNSReferral;
using mendkit::mnlNameServiceStr;
using mendkit::NSGetServerAddress;
using mendkit::ProtoName;
using mendkit::SetHostLookup;
using treestore::DataDir;
using treestore::Entries;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::ReplicaRecord;
using treestore::Store;
using treestore::StoreOptions;
using Lines = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

#define T0 u"T=TULVANE_TREE"
constexpr char16_t kRoot[] = T0;
constexpr char16_t kOrg[] = u"O=Org." T0;
constexpr char16_t kSales[] = u"OU=Sales.O=Org." T0;
constexpr char16_t kServerB[] = u"CN=B.O=Org." T0;

// B's address in the sample, and the new one it is given: port 524 first.
const Bytes kOldB = {0x02, 0x0C, 10, 0, 0, 2};
const Bytes kNewB = {0x02, 0x0C, 10, 0, 0, 22};
constexpr int kNetAddressNickname = 61;

// A referral of one address, as the host builds it.
Bytes OneAddress(uint32_t type, const Bytes& data) {
  unsigned char* referral = nullptr;
  EXPECT_EQ(mendkit::mnlAddAddressToReferral(&referral, type, static_cast<uint32_t>(data.size()),
                                             data.data()),
            0);
  Bytes out(referral, referral + SizeOfReferral(referral));
  DMFree(referral);
  return out;
}

// The host look-up of the tests: it knows two names, D at the address its
// server object holds.
int lookups = 0;
int ModelLookup(const char* name, uint32_t* address) {
  ++lookups;
  const unsigned char known[4] = {192, 0, 2, 7}, d[4] = {10, 0, 0, 4};
  if (std::strcmp(name, "known-host") == 0) {
    std::memcpy(address, known, 4);
  } else if (std::strcmp(name, "D") == 0) {
    std::memcpy(address, d, 4);
  } else {
    return -2;
  }
  return 0;
}

std::string Hex(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", id);
  return text;
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c);
  return out;
}

class NameServices : public ToolTest {
 protected:
  void TearDown() override {
    SetHostLookup(nullptr);
    ToolTest::TearDown();
  }
};

TEST_F(NameServices, ServiceEntriesByFamily) {
  struct Case {
    uint32_t family;
    bool slp;
    int result;
  } cases[] = {{2, false, 0}, {6, true, 0}, {17, false, 0}, {3, false, -674}, {0, true, -674}};
  for (const Case& c : cases) {
    ProtoName proto{};
    EXPECT_EQ(mnlNameServiceStr(&proto, c.family, c.slp, 1), c.result) << c.family;
    const mendkit::ProtoNameEntry& set = c.slp ? proto.slpName : proto.dnsName;
    const mendkit::ProtoNameEntry& other = c.slp ? proto.dnsName : proto.slpName;
    EXPECT_EQ(set.found, c.result == 0 ? 1u : 0u) << c.family;
    EXPECT_EQ(std::string(set.name), c.result == 0 ? (c.slp ? "SLP" : "DNS") : "") << c.family;
    EXPECT_EQ(other.found, 0u);
    EXPECT_EQ(proto.zvrName.found, 0u);
  }
}

// The DNS step: a dotted name is never looked up; a known host gives one
// TCP address with port 524 and the DNS entry; an unknown one the
// resolver's error and nothing.
TEST_F(NameServices, DnsReferral) {
  SetHostLookup(ModelLookup);
  lookups = 0;
  ProtoName proto{};
  unsigned char* referral = nullptr;
  EXPECT_EQ(mnlGetDNSReferral("10.0.0.9", &referral, &proto), -1);
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(referral, nullptr);
  EXPECT_EQ(mnlGetDNSReferral("unknown-host", &referral, &proto), -2);
  EXPECT_EQ(referral, nullptr);
  EXPECT_EQ(proto.dnsName.found, 0u);

  ASSERT_EQ(mnlGetDNSReferral("known-host", &referral, &proto), 0);
  const Bytes expected = OneAddress(9, {0x02, 0x0C, 192, 0, 2, 7});
  ASSERT_NE(referral, nullptr);
  EXPECT_EQ(Bytes(referral, referral + SizeOfReferral(referral)), expected);
  EXPECT_EQ(proto.dnsName.found, 1u);
  EXPECT_EQ(proto.dnsName.family, 2u);
  EXPECT_EQ(std::string(proto.dnsName.name), "DNS");
  DMFree(referral);
}

// The system resolver answers from the hosts file for this name.
TEST_F(NameServices, SystemResolverGivesTheFirstIPv4Address) {
  uint32_t address = 0;
  ASSERT_EQ(mendkit::SystemHostLookup("localhost", &address), 0);
  const unsigned char loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(&address, loopback, 4), 0);
  EXPECT_LT(mendkit::SystemHostLookup("no-such-host.invalid", &address), 0);
}

// The name-service client: every address of the answer, each once; the
// answer for a name the service does not know is its error.
TEST_F(NameServices, ServiceAnswerAddedOnce) {
  const Bytes answer = [] {
    unsigned char* referral = nullptr;
    const unsigned char qtx[12] = {0, 0, 0, 0x2B, 0, 0, 0, 0, 0, 1, 4, 0x51};
    mendkit::mnlAddAddressToReferral(&referral, 9, 6, kNewB.data());
    mendkit::mnlAddAddressToReferral(&referral, 0, 12, qtx);
    Bytes out(referral, referral + SizeOfReferral(referral));
    DMFree(referral);
    return out;
  }();
  ASSERT_EQ(NCSetNameServiceAnswer("ns-test-host", answer.data(),
                                   static_cast<uint32_t>(answer.size())),
            0);
  ProtoName proto{};
  unsigned char* referral = nullptr;
  ASSERT_EQ(mendkit::mnlAddAddressToReferral(&referral, 9, 6, kNewB.data()), 0);
  EXPECT_EQ(NSGetServerAddress("ns-test-host", &referral, &proto), 0);
  EXPECT_EQ(Bytes(referral, referral + SizeOfReferral(referral)), answer);
  EXPECT_EQ(proto.dnsName.found, 0u);
  DMFree(referral);
  referral = nullptr;
  EXPECT_EQ(NSGetServerAddress("ns-unknown-host", &referral, &proto), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(referral, nullptr);
  NCSetNameServiceAnswer("ns-test-host", nullptr, 0);
}

// One server's store, opened for the test alone while the servers are idle.
struct StoreView {
  std::unique_ptr<DataDir> dir;
  std::unique_ptr<Store> store;
  uint32_t Partition(const std::u16string& root) {
    uint32_t id = 0;
    PartitionRecord p;
    EXPECT_EQ(Entries(*store).resolve(root, &id), 0) << Utf8(root);
    EXPECT_EQ(Partitions(*store).byRoot(id, &p), 0) << Utf8(root);
    return p.id;
  }
  // The referrals of the ring values naming the server.
  std::vector<Bytes> Referrals(const std::u16string& root, const std::u16string& server) {
    std::vector<ReplicaRecord> ring;
    EXPECT_EQ(Partitions(*store).replicas(Partition(root), &ring), 0);
    std::vector<Bytes> out;
    for (const ReplicaRecord& r : ring) {
      std::u16string name;
      EXPECT_EQ(Entries(*store).distinguishedName(r.server, &name), 0);
      if (name == server) out.emplace_back(r.referral.begin(), r.referral.end());
    }
    return out;
  }
};

class AddressRepair : public ToolTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(toolharness::RestoreUnitWorld());
    ToolTest::SetUp();
    SetHostLookup(ModelLookup);
    ASSERT_EQ(mendkit::mnlGetIDFromDN("CN=B.O=Org", &b_), 0);
  }
  void TearDown() override {
    SetHostLookup(nullptr);
    TreeServerSetNameServiceAddress(Net().b, 0, 0, nullptr);
    ToolTest::TearDown();
    ASSERT_NO_FATAL_FAILURE(toolharness::RestoreUnitWorld());
  }
  static const TreeSampleNetwork& Net() { return toolharness::UnitNetwork(); }

  StoreView Open(int32_t server) {
    std::string path = toolharness::UnitDataDir();
    if (server == Net().b) path = toolharness::UnitRoot() + "/network/b";
    if (server == Net().c) path = toolharness::UnitRoot() + "/network/c";
    StoreView view;
    EXPECT_EQ(DataDir::open(path, false, &view.dir), 0);
    EXPECT_EQ(Store::open(*view.dir, "", StoreOptions{}, &view.store), 0);
    return view;
  }

  // B's Network Address values in A's store: (data, present).
  std::vector<std::pair<Bytes, bool>> AddressesOfB() {
    std::vector<std::pair<Bytes, bool>> out;
    EXPECT_EQ(mendkit::mnlAcquireCIALock(), 0);
    EXPECT_EQ(SetLock(), 0);
    {
      NBEntryH entry;
      NBValueH value;
      EXPECT_EQ(entry.use(b_), 0);
      for (int st = entry.getAttribute(&value, NNID(kNetAddressNickname)); st == 0;
           st = value.next()) {
        const auto* data = static_cast<const unsigned char*>(value.data(value.size()));
        out.emplace_back(Bytes(data, data + value.size()), (value.flags() & kValuePresent) != 0);
      }
    }
    ClrLock();
    mendkit::mnlReleaseCIALock();
    return out;
  }
  // A Network Address value's bytes for a TCP address.
  static Bytes AddressValue(const Bytes& address) {
    Bytes value = {9, 0, 0, 0, 6, 0, 0, 0};
    value.insert(value.end(), address.begin(), address.end());
    return value;
  }

  Lines Repair(const char* method, const std::vector<std::pair<std::string, std::string>>& args) {
    return RunToEnd(method, args);
  }
  static size_t Count(const Lines& lines, int message) {
    const std::string text = Text(message);
    return CountStarting(lines, "M:" + text.substr(0, text.find('%')));
  }

  uint32_t b_ = 0;
};

// B answers on a new address and the name service reports it: the old
// Network Address value is made non-present, the new one added (87), each
// ring value naming B rewritten (84); after a sync every server's ring
// names the new address, B answers through it, and the copies are equal.
TEST_F(AddressRepair, NewAddressReachesEveryRingValue) {
  ASSERT_EQ(TreeServerAddAddress(Net().b, 9, 6, kNewB.data()), 0);
  ASSERT_EQ(TreeServerSetNameServiceAddress(Net().b, 9, 6, kNewB.data()), 0);
  Lines lines = Repair("repairSingleServerNetAddresses", {{"MENDREL:serverID", Hex(b_)}});
  EXPECT_EQ(CountStarting(lines, "M:Checking server: B.Org.TULVANE_TREE"), 1u) << Joined(lines);
  EXPECT_EQ(Count(lines, 87), 1u) << Joined(lines);
  // Root, "O=Org" and the subordinate reference of "OU=Sales".
  EXPECT_EQ(Count(lines, 83), 3u);
  EXPECT_EQ(Count(lines, 84), 3u);
  EXPECT_EQ(Count(lines, 88) + Count(lines, 91) + Count(lines, 92), 0u);
  EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);

  const auto values = AddressesOfB();
  EXPECT_NE(std::find(values.begin(), values.end(), std::make_pair(AddressValue(kOldB), false)),
            values.end());
  EXPECT_NE(std::find(values.begin(), values.end(), std::make_pair(AddressValue(kNewB), true)),
            values.end());

  // A's rings, the subordinate reference's included, name the new address.
  const Bytes expected = OneAddress(9, kNewB);
  {
    StoreView a = Open(Net().a);
    for (const char16_t* root : {kRoot, kOrg, kSales}) {
      EXPECT_EQ(a.Referrals(root, kServerB), std::vector<Bytes>{expected}) << Utf8(root);
    }
  }
  // The sync carries them to the copies of the partitions A holds data of.
  ASSERT_EQ(TreeNetworkSyncRound(), 0);
  struct Held {
    int32_t server;
    std::vector<const char16_t*> roots;
  } held[] = {{Net().a, {kRoot, kOrg}}, {Net().b, {kRoot, kOrg}}, {Net().c, {kRoot}}};
  for (const Held& h : held) {
    StoreView view = Open(h.server);
    for (const char16_t* root : h.roots) {
      const std::vector<Bytes> referrals = view.Referrals(root, kServerB);
      ASSERT_EQ(referrals.size(), 1u) << h.server << " " << Utf8(root);
      EXPECT_EQ(referrals[0], expected) << h.server << " " << Utf8(root);
      // B answers through the rewritten referral.
      int32_t context = TKC_NO_CONTEXT;
      ASSERT_EQ(TKCCreateContext(nullptr, &context), 0);
      EXPECT_EQ(TKCConnectToReferral(context, 0, referrals[0].data()), 0);
      uint32_t version = 0;
      uint16_t name[300] = {0}, tree[40] = {0};
      EXPECT_EQ(TKCPing(context, &version, name, sizeof name, 0, tree), 0);
      std::u16string shown(reinterpret_cast<const char16_t*>(name));
      EXPECT_NE(shown.find(u"B"), std::u16string::npos) << Utf8(shown);
      TKCFreeContext(context);
    }
  }
  StoreView a = Open(Net().a), b = Open(Net().b), c = Open(Net().c);
  for (auto [root, other] : {std::make_pair(kRoot, &b), std::make_pair(kRoot, &c),
                             std::make_pair(kOrg, &b)}) {
    std::string differences;
    EXPECT_EQ(treestore::ComparePartitionCopies(*a.store, a.Partition(root), *other->store,
                                                other->Partition(root), &differences),
              0);
    EXPECT_EQ(differences, "") << Utf8(root);
  }
}

// A wrong Network Address planted in A's store is made non-present and the
// one the service reports added; the ring values, right already, stay.
TEST_F(AddressRepair, WrongAddressIsReplaced) {
  ASSERT_EQ(TreeServerDamage(Net().a, TREE_DAMAGE_WRONG_ADDRESS, "CN=B.O=Org.T=TULVANE_TREE",
                             nullptr),
            0);
  const auto planted = AddressesOfB();
  ASSERT_EQ(planted.size(), 1u);
  ASSERT_NE(planted[0].first, AddressValue(kOldB));
  Lines lines = Repair("repairSingleServerNetAddresses", {{"MENDREL:serverID", Hex(b_)}});
  EXPECT_EQ(Count(lines, 87), 1u) << Joined(lines);
  EXPECT_EQ(Count(lines, 83), 3u);
  EXPECT_EQ(Count(lines, 84), 0u);
  EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);
  const auto values = AddressesOfB();
  EXPECT_NE(std::find(values.begin(), values.end(), std::make_pair(planted[0].first, false)),
            values.end());
  EXPECT_NE(std::find(values.begin(), values.end(), std::make_pair(AddressValue(kOldB), true)),
            values.end());
  // A second run finds nothing to change.
  lines = Repair("repairSingleServerNetAddresses", {{"MENDREL:serverID", Hex(b_)}});
  EXPECT_EQ(Count(lines, 87) + Count(lines, 84), 0u) << Joined(lines);
}

// D, which the name-service client does not know, is found by DNS at the
// address its object holds: 82 through "DNS" and the address, nothing
// added, no ring names it; D has no server, so it is not reached (92).
TEST_F(AddressRepair, AddressFoundByDnsIsConfirmed) {
  uint32_t d = 0;
  ASSERT_EQ(mendkit::mnlGetIDFromDN("CN=D.O=Org", &d), 0);
  Lines lines = Repair("repairSingleServerNetAddresses", {{"MENDREL:serverID", Hex(d)}});
  const auto found = std::find(lines.begin(), lines.end(), MessageLine(82, "DNS"));
  ASSERT_NE(found, lines.end()) << Joined(lines);
  ASSERT_NE(found + 1, lines.end());
  EXPECT_EQ(found[1], "M:Address Type: TCP, data[6], = 10.0.0.4:524");
  EXPECT_EQ(Count(lines, 87) + Count(lines, 83) + Count(lines, 88), 0u) << Joined(lines);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], MessageLine(92, std::to_string(TREE_ERR_UNREACHABLE)));
}

// Every known server: one named by a dotted address the service does not
// know ends with 88 (-1) and 92, unresolved; the clustered one gets 1515
// and nothing else; the others are checked.
TEST_F(AddressRepair, EveryServer) {
  lookups = 0;
  Lines lines = Repair("repairMultipleServersNetAddresses", {});
  EXPECT_EQ(CountStarting(lines, "M:" + Text(44)), 1u) << Joined(lines);
  const std::string dotted = "M:Checking server: 10\\.0\\.0\\.9.Org.TULVANE_TREE";
  const auto at = std::find(lines.begin(), lines.end(), dotted);
  ASSERT_NE(at, lines.end()) << Joined(lines);
  ASSERT_GE(lines.end() - at, 3);
  EXPECT_EQ(at[1], MessageLine(88, "-1"));
  EXPECT_EQ(at[2], MessageLine(92, "-1"));
  // The ID as the language manager renders it.
  const auto clustered = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("M:CN=Cluster, ID: ", 0) == 0;
  });
  ASSERT_NE(clustered, lines.end()) << Joined(lines);
  EXPECT_NE(clustered->find(", is a clustered volume - no checking done"), std::string::npos);
  EXPECT_EQ(CountStarting(lines, "M:CN=Cluster, ID: "), 1u);
  ASSERT_NE(clustered + 1, lines.end());
  EXPECT_EQ((clustered + 1)->rfind("M:Checking server: ", 0), 0u) << clustered[1];
  EXPECT_EQ(CountStarting(lines, "M:Checking server: Cluster"), 0u);
  for (const char* server : {"A", "B", "C"}) {
    EXPECT_EQ(CountStarting(lines, std::string("M:Checking server: ") + server + ".Org"), 1u)
        << server;
  }
  // Nothing changed for the servers the service knows.
  EXPECT_EQ(Count(lines, 84), 0u) << Joined(lines);
  // D, which has no server, is not reached: the run ends with its code.
  EXPECT_EQ(CountStarting(lines, "S:-625:"), 1u) << Joined(lines);
}

}  // namespace
}  // namespace mendtest

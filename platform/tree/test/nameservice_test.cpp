// The name service: set answers over the source, following a changed
// address, and the caller's buffer.
#include "tree/codes.h"
#include "tree/nameservice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "referral_bytes.h"

namespace {

using treetest::Address;
using treetest::ReferralBytes;

// The port comes first, high byte first: 0x02 * 256 + 0x0C = 524. The length is given because the
// zero bytes inside would otherwise end the string early.
const std::string kTcpC("\x02\x0C\x7F\x00\x00\x03", 6);  // 127.0.0.3:524
const std::string kTcpC2("\x02\x0C\x7F\x00\x00\x09", 6);
const std::string kQtxC(12, '\x11');

// A stand-in for the servers' table: host "C" has the addresses the test
// gives it now.
struct Servers {
  // Guards the fields below; source and setC both take it, so a lookup cannot read a half-replaced
  // referral.
  std::mutex lock;
  std::string c;
  int asked = 0;
};
// One table for the whole process, built on first use. Its contents carry over from test to test
// until setC replaces them.
Servers& servers() {
  static Servers s;
  return s;
}

// Follows the contract of a source: the needed size is stored before the room is checked, so a
// caller whose buffer is too small learns how much to bring next time. An unknown name returns
// before anything is stored.
int source(const char* name, uint32_t size, void* buffer, uint32_t* needed) {
  Servers& s = servers();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.asked;
  // Both spellings are accepted, so the tests do not depend on which case the service passes on.
  if (std::string(name) != "C" && std::string(name) != "c") return DS_ERR_NO_SUCH_ENTRY;
  *needed = static_cast<uint32_t>(s.c.size());
  if (size < s.c.size()) return DS_ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, s.c.data(), s.c.size());
  return DS_OK;
}

void setC(const std::string& r) {
  std::lock_guard<std::mutex> guard(servers().lock);
  servers().c = r;
}

class NameServiceTest : public ::testing::Test {
 protected:
  // Set answers and the source belong to the process and not to the fixture, so both are put in a
  // known state here and dropped again in TearDown.
  void SetUp() override {
    NCClearNameServiceAnswers();
    NCSetNameServiceSource(source);
    setC(ReferralBytes({{9, kTcpC}, {0, kQtxC}}));
  }
  void TearDown() override {
    NCSetNameServiceSource(nullptr);
    NCClearNameServiceAnswers();
  }
  // The answer for a name as (type, data) pairs, or the error.
  int lookup(const char* name, std::vector<Address>* out, uint32_t room = 20) {
    // The room is counted in entries here, while the service takes it in bytes, hence the
    // multiplication in the call.
    std::vector<NCAddress> a(room);
    uint32_t count = 0;
    int rc = NCGetNameServiceAddresses(NC_LOOKUP_HOST, name, room * sizeof(NCAddress), a.data(), &count);
    // Cleared even when the lookup fails, so a test cannot mistake the addresses of an earlier
    // lookup for new ones.
    out->clear();
    if (rc == DS_OK)
      for (uint32_t i = 0; i < count; ++i)
        out->push_back({a[i].type, std::string(static_cast<const char*>(a[i].data), a[i].length)});
    return rc;
  }
};

TEST_F(NameServiceTest, TheServiceFollowsAChangedAddress) {
  std::vector<Address> got;
  ASSERT_EQ(DS_OK, lookup("C", &got));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(9u, got[0].type);
  EXPECT_EQ(kTcpC, got[0].data);
  EXPECT_EQ(0u, got[1].type);
  EXPECT_EQ(kQtxC, got[1].data);

  // Nothing is cleared between the two lookups, so the service has to ask the source again and not
  // repeat what it found before.
  setC(ReferralBytes({{9, kTcpC2}}));
  ASSERT_EQ(DS_OK, lookup("C", &got));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(kTcpC2, got[0].data);

  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, lookup("D", &got));
  setC(ReferralBytes({}));  // a server without addresses is unknown to the service
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, lookup("C", &got));
  // Without a source and without a set answer, a name is simply unknown; it is not a separate
  // error.
  NCSetNameServiceSource(nullptr);
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, lookup("C", &got));
}

TEST_F(NameServiceTest, ASetAnswerWinsUntilTakenBack) {
  std::string stale = ReferralBytes({{9, std::string("\x02\x0C\x0A\x00\x00\x01", 6)}});
  ASSERT_EQ(DS_OK, NCSetNameServiceAnswer("c", stale.data(), static_cast<uint32_t>(stale.size())));
  std::vector<Address> got;
  ASSERT_EQ(DS_OK, lookup("C", &got));  // host names ignore case
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(std::string("\x02\x0C\x0A\x00\x00\x01", 6), got[0].data);

  // An empty answer makes the name unknown, whatever the source says.
  std::string none = ReferralBytes({});
  // A referral with a count of zero is itself a stored answer and hides the source. The null
  // answer of size 0 below removes the stored one, after which the source's two addresses show
  // again.
  ASSERT_EQ(DS_OK, NCSetNameServiceAnswer("C", none.data(), static_cast<uint32_t>(none.size())));
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, lookup("C", &got));
  ASSERT_EQ(DS_OK, NCSetNameServiceAnswer("C", nullptr, 0));
  ASSERT_EQ(DS_OK, lookup("C", &got));
  EXPECT_EQ(2u, got.size());

  // A host the source does not know can be given an answer.
  ASSERT_EQ(DS_OK, NCSetNameServiceAnswer("E", stale.data(), static_cast<uint32_t>(stale.size())));
  EXPECT_EQ(DS_OK, lookup("E", &got));
  NCClearNameServiceAnswers();
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, lookup("E", &got));
}

TEST_F(NameServiceTest, BadAnswersAndArgumentsAreRefused) {
  std::string good = ReferralBytes({{9, kTcpC}});
  // Each address is valid by itself, so only their number can cause the refusal.
  std::vector<Address> many(NC_ANSWER_MAX_ADDRESSES + 1, Address{9, kTcpC});
  std::string tooMany = ReferralBytes(many);
  struct Case {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"cut short", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "x"},
      {"no count", ""},
      {"more addresses than an answer holds", tooMany},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DS_ERR_INVALID, NCSetNameServiceAnswer("C", c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
  }
  std::string longName(NC_HOST_NAME_MAX + 1, 'h');
  // 18 is the size of the good referral: 4 for the count, 4 for the type, 4 for the length and 6
  // address bytes. Only the host name is at fault in these two calls.
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, NCSetNameServiceAnswer(longName.c_str(), good.data(), 18));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, NCSetNameServiceAnswer("", good.data(), 18));

  NCAddress a[2];
  uint32_t count = 7;
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, NCGetNameServiceAddresses(2, "C", sizeof a, a, &count));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, NCGetNameServiceAddresses(NC_LOOKUP_HOST, nullptr, sizeof a, a, &count));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, NCGetNameServiceAddresses(NC_LOOKUP_HOST, longName.c_str(), sizeof a, a, &count));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, NCGetNameServiceAddresses(NC_LOOKUP_HOST, "C", sizeof a, nullptr, &count));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, NCGetNameServiceAddresses(NC_LOOKUP_HOST, "C", sizeof a, a, nullptr));

  // A source that answers bytes that are no referral.
  setC("garbage");
  // Malformed bytes from the source give DS_ERR_BAD_REPLY, whereas the same kind of bytes handed
  // to NCSetNameServiceAnswer give DS_ERR_INVALID.
  EXPECT_EQ(DS_ERR_BAD_REPLY, NCGetNameServiceAddresses(NC_LOOKUP_HOST, "C", sizeof a, a, &count));
}

TEST_F(NameServiceTest, TooManyAddressesForTheCallerGiveTheCountAndNoEntry) {
  NCAddress a[2];
  // A marker that shows whether the refused call wrote to the first entry, although that one would
  // have fitted.
  a[0].type = 0xABCD;
  uint32_t count = 0;
  // Room for one address, two in the answer.
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, NCGetNameServiceAddresses(NC_LOOKUP_HOST, "C", sizeof(NCAddress) + 31, a, &count));
  EXPECT_EQ(2u, count);
  EXPECT_EQ(0xABCDu, a[0].type);
  EXPECT_EQ(DS_OK, NCGetNameServiceAddresses(NC_LOOKUP_HOST, "C", 2 * sizeof(NCAddress), a, &count));
  EXPECT_EQ(2u, count);
  // The array was never initialised, so these zeros must have been written by the call.
  EXPECT_EQ(0u, a[0].reserved);
  EXPECT_EQ(0u, a[0].reserved2);

  // The answer that the source grows beyond the service's first buffer.
  std::vector<Address> big(3, Address{13, std::string(300, 'u')});
  // The referral takes 4 + 3 * (8 + 300) = 928 bytes; 300 is a multiple of 4, so no padding is
  // added.
  setC(ReferralBytes(big));
  std::vector<Address> got;
  ASSERT_EQ(DS_OK, lookup("C", &got));
  EXPECT_EQ(3u, got.size());
  EXPECT_EQ(std::string(300, 'u'), got[2].data);
}

}  // namespace

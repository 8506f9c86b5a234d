// The console's address reading and the connections made with it, on the
// sample network: E answers at 127.0.0.1:8524 and at its QTX address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "addresses.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "tree/tkc.h"

namespace grafttest {
namespace {

using Addresses = ChannelTest;

// The length is passed explicitly because the addresses contain zero bytes, which would cut a
// plain string short.
std::vector<unsigned char> Bytes(const char* data, size_t n) {
  return std::vector<unsigned char>(data, data + n);
}

// An address is two port bytes, high byte first, then four host bytes: 8524 is 0x214C, so it
// starts 0x21, 0x4C. Without a port 524 (0x020C) is expected. "127.1" fills the middle with zeros,
// while "10" alone, port 0 and ports above 65535 are refused.
TEST(AddressText, IPHostsAndPorts) {
  struct Case {
    const char* text;
    std::vector<unsigned char> address;  // empty: not readable
  } cases[] = {
      {"10.0.0.1", {0x02, 0x0C, 10, 0, 0, 1}},
      {"127.0.0.1:8524", {0x21, 0x4C, 127, 0, 0, 1}},
      {"127.1", {0x02, 0x0C, 127, 0, 0, 1}},
      {"localhost:600", {0x02, 0x58, 127, 0, 0, 1}},
      {"10.0.0.1:0", {}},
      {"10.0.0.1:70000", {}},
      {"10.0.0.1:x", {}},
      {"1.2.3.4.5", {}},
      {"10", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    unsigned char out[6] = {0};
    const int read = graftkit::StringToIPAddress(c.text, out);
    EXPECT_EQ(read, c.address.empty() ? 0 : 1) << c.text;
    // The output is compared only after a successful read; what a refused text leaves there is not
    // tested.
    if (read == 1) EXPECT_EQ(std::vector<unsigned char>(out, out + 6), c.address) << c.text;
  }
}

// The twelve bytes are four of network, six of node and two of socket, read as hexadecimal and
// padded on the left. A missing socket becomes 0451 and a missing node becomes 1, so "E1E" gives
// nodeOne. A fourth part, a five-digit socket and letters beyond F are refused.
TEST(AddressText, QTXPartsAndTypes) {
  const std::vector<unsigned char> e = Bytes(TREE_SAMPLE_E_QTX, 12);
  const std::vector<unsigned char> nodeOne = {0, 0, 0x0E, 0x1E, 0, 0, 0, 0, 0, 1, 0x04, 0x51};
  struct Case {
    const char* text;
    std::vector<unsigned char> address;
  } cases[] = {
      {"00000E1E:00000000000E:0451", e},
      {"E1E:E", e},
      {"E1E:E:451", e},
      {"E1E", nodeOne},
      {"1:2:3:4", {}},
      {"00000E1E:00000000000E:04510", {}},
      {"E1E:XYZ", {}},
  };
  for (const Case& c : cases) {
    unsigned char out[12] = {0};
    const int read = graftkit::StringToQTXAddress(nullptr, c.text, out);
    EXPECT_EQ(read, c.address.empty() ? 0 : 1) << c.text;
    if (read == 1) EXPECT_EQ(std::vector<unsigned char>(out, out + 12), c.address) << c.text;
  }
  EXPECT_EQ(graftkit::GetAddressType("10.0.0.1:524"), graftkit::kConnectIP);
  EXPECT_EQ(graftkit::GetAddressType("E1E:E"), graftkit::kConnectQTX);
  EXPECT_EQ(graftkit::GetAddressType("TREE"), 0);
}

TEST_F(Addresses, ConnectionsAndTransports) {
  struct Case {
    const char* text;
    int kind;
    Lines lines;  // empty: connected
  } cases[] = {
      {"E1E:E", graftkit::kConnectQTX, {}},
      {"127.0.0.1:8524", graftkit::kConnectIP, {}},
      {"zz", graftkit::kConnectQTX, {M(281)}},
      {"1.2.3.4.5", graftkit::kConnectIP, {M(286)}},
      {"E1F:E", graftkit::kConnectQTX, {M(283, {"-625"})}},
      {"10.9.9.9", graftkit::kConnectIP, {M(287)}},
  };
  for (const Case& c : cases) {
    int32_t context = TKC_NO_CONTEXT;
    ASSERT_EQ(TKCCreateContext(nullptr, &context), 0);
    EXPECT_EQ(graftkit::ConnectAction(&channel_, context, c.text, c.kind),
              c.lines.empty() ? 0 : -1)
        << c.text;
    EXPECT_EQ(Mail().Take(kClient), c.lines) << c.text;
    if (c.lines.empty()) {
      uint32_t types[8];
      // Goes in as the room in types and comes back as the number of entries, which
      // CheckAddressTypes then reads.
      uint32_t count = 8;
      EXPECT_EQ(graftkit::CheckTransportTypes(context, &count, types, &channel_), 0);
      uint32_t mask = 0;
      EXPECT_EQ(graftkit::CheckAddressTypes(count, types, &mask, &channel_), 0);
      // Both transports are expected whichever one made the connection, since the server answers
      // on both.
      EXPECT_EQ(mask, static_cast<uint32_t>(graftkit::kConnectQTX | graftkit::kConnectIP));
    }
    TKCFreeContext(context);
  }
  int32_t unconnected = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &unconnected), 0);
  uint32_t types[8];
  uint32_t count = 8;
  EXPECT_EQ(graftkit::CheckTransportTypes(unconnected, &count, types, &channel_), -1);
  TKCFreeContext(unconnected);
  const uint32_t url[] = {13};
  uint32_t mask = 0;
  EXPECT_EQ(graftkit::CheckAddressTypes(1, url, &mask, &channel_), -1);
  // Both failures are read together, so their order counts: the unconnected context's line comes
  // first, then the one for a list without a usable address type.
  EXPECT_EQ(Mail().Take(kClient), (Lines{M(290, {"-641"}), M(294)}));
}

}  // namespace
}  // namespace grafttest

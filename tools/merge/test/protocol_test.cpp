// The verb 3 read of one attribute, the console request's bytes and the
// compatibility reply's result.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compatibility.h"
#include "fixture.h"
#include "protocol.h"
#include "tree/codes.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "unit_world.h"

namespace grafttest {
namespace {

using Protocol = ChannelTest;

int32_t OnTheTreeRoot() {
  int32_t c = TKC_NO_CONTEXT;
  EXPECT_EQ(TKCDuplicateContext(toolharness::UnitManager().loginContext, &c), 0);
  EXPECT_EQ(TKCNameToID(c, TKC_NAMETOID_PLAIN, reinterpret_cast<const uint16_t*>(u"")), 0);
  return c;
}

TEST_F(Protocol, ReadsTheValuesOfOneAttribute) {
  const int32_t c = OnTheTreeRoot();
  const auto* replica = reinterpret_cast<const uint16_t*>(u"Replica");
  std::vector<char> buffer(4096);
  uint32_t iteration = TREE_NO_ITERATION;
  uint32_t syntax = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  char* first = nullptr;
  ASSERT_EQ(graftkit::DCReadValues(c, &iteration, replica, buffer.size(), buffer.data(), &syntax,
                                   &count, &left, &first),
            0);
  EXPECT_EQ(iteration, TREE_NO_ITERATION);
  EXPECT_EQ(syntax, 16u);  // replica pointer
  EXPECT_EQ(count, 3u);    // A, B and C
  ASSERT_NE(first, nullptr);
  EXPECT_GT(left, 0u);
  EXPECT_LE(first + left, buffer.data() + buffer.size());
  // Too small a buffer asks nothing.
  std::vector<char> small(93, 'x');
  EXPECT_EQ(graftkit::DCReadValues(c, &iteration, replica, small.size(), small.data(), &syntax,
                                   &count, &left, &first),
            -649);
  EXPECT_EQ(small, std::vector<char>(93, 'x'));
  TKCFreeContext(c);
}

TEST_F(Protocol, TheConsoleRequestsBytes) {
  graftkit::CMrgTree request;
  EXPECT_EQ(request.sendDDCRequest(), -641);  // nothing formatted
  ASSERT_EQ(request.formatConsoleRequest(1, 3, 1), 0);
  const uint32_t words[] = {0, 1, 0, 8, 3, 1};
  ASSERT_EQ(request.requestLength(), sizeof words);
  EXPECT_EQ(std::memcmp(request.request(), words, sizeof words), 0);
  const char* buffer = request.getIOBuffer(64);  // 128 bytes already
  EXPECT_EQ(buffer, request.request());
  ASSERT_NE(request.getIOBuffer(512), nullptr);
  EXPECT_EQ(std::memcmp(request.request(), words, sizeof words), 0);
  // A server answers this function as unknown: the request reached it.
  const int32_t c = OnTheTreeRoot();
  request.context(c);
  EXPECT_EQ(request.sendDDCRequest(), -641);
  TKCFreeContext(c);
}


// The target's result is taken only from a reply to the compatibility
// function, and a reply cut short leaves the caller's value alone.
TEST(CompatibilityReply, TakesTheResultOfFunction8Only) {
  const struct {
    std::vector<uint32_t> words;
    int status;
    int result;
  } cases[] = {{{TREE_MERGE_CHECK, 0}, 0, 0},
               {{TREE_MERGE_CHECK, 0xFFFFFD65u}, 0, -667},
               {{TREE_MERGE_CHECK + 1, 0}, TREE_ERR_BAD_API, 42},
               {{TREE_MERGE_CHECK}, DS_ERR_BAD_REPLY, 42}};
  for (const auto& c : cases) {
    int result = 42;
    const auto length = static_cast<uint32_t>(c.words.size() * sizeof(uint32_t));
    EXPECT_EQ(graftkit::ReadCompatibilityReply(reinterpret_cast<const char*>(c.words.data()),
                                               length, &result),
              c.status)
        << c.words.size();
    EXPECT_EQ(result, c.result) << c.words.size();
  }
}

}  // namespace
}  // namespace grafttest

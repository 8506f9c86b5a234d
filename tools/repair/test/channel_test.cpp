// The progress channel on a thread that carries a block, as a worker's does.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"
#include "tulvanemsg/tulvanemsg.h"

namespace mendtest {
namespace {

using mendkit::THLSData;

// Calls the progress channel directly and compares what reaches the client's mailbox, where a
// prefix tells messages (M:), status (S:) and questions (Q:) apart. The fixture opens a worker
// block after the tool's own setup and closes it before the tool's teardown, and cases steer the
// channel through that block's flags, the abort switch and the shutdown mark. Taking the mail also
// empties it, so each check sees just the lines sent since the last one. Method names and referral
// bytes are tested with data built here.
class Channel : public WorkerBlockTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(OpenBlock());
  }
  void TearDown() override {
    CloseBlock();
    ToolTest::TearDown();
  }
};

// Codes with a known text show it and the others fall back to message 1651. The last code does not
// fit a positive int, so its line carries the negative number -347156479.
TEST_F(Channel, StatusTextByCode) {
  const std::string failed = Text(1651);
  struct Case {
    int code;
    std::string line;  // empty: any text other than the failure text
  } cases[] = {
      {0, "S:0:" + Text(1652)},
      {-601, "S:-601:No such entry"},
      {-6043, ""},
      {-600, "S:-600:" + failed},
      {-6044, "S:-6044:" + failed},
      {static_cast<int>(0xEB4ED001), "S:" + std::to_string(static_cast<int>(0xEB4ED001)) + ":" + failed},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(mendkit::kelPublishTVXError(c.code, false), 0) << c.code;
    std::vector<std::string> lines = mail().Take(kClient);
    ASSERT_EQ(lines.size(), 1u) << c.code;
    if (c.line.empty()) {
      EXPECT_EQ(lines[0].rfind("S:-6043:", 0), 0u) << lines[0];
      EXPECT_EQ(lines[0].find(failed), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

TEST_F(Channel, AbortDropsProgressNotStatusOrEnd) {
  EXPECT_EQ(mendkit::kelPublish(139, ""), 0);
  ASSERT_EQ(mendkit::mnlSetAbortOperation(1), 0);
  EXPECT_EQ(mendkit::kelPublish(139, ""), 1);
  EXPECT_EQ(mendkit::kelPublishAlways(1647, ""), 0);
  EXPECT_EQ(mendkit::kelPublishTVXError(-750, false), 0);
  EXPECT_EQ(mendkit::kelEndSession(), 0);
  // Cleared before the size assertion, which would otherwise leave the abort set when it returns
  // early.
  mendkit::mnlSetAbortOperation(0);
  std::vector<std::string> lines = mail().Take(kClient);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "M:" + Text(139));
  EXPECT_EQ(lines[1], "M:" + Text(1647));
  EXPECT_EQ(lines[2].rfind("S:-750:", 0), 0u);
  EXPECT_EQ(lines[3], "M:*** END *** END");
}

// Once the tool's end has begun a question is not asked: it is "No".
TEST_F(Channel, NoQuestionAfterTheToolsEndBegan) {
  mail().AnswerYes();
  bool yes = false;
  mendkit::kelPublishYNQ(127, &yes);
  EXPECT_TRUE(yes);
  EXPECT_EQ(mail().Take(kClient), std::vector<std::string>{"Q:" + Text(127)});
  mendkit::SetShutdownMark();
  // The variable still holds true from the first question, so the false checked next must have
  // been written by this call.
  mendkit::kelPublishYNQ(127, &yes);
  EXPECT_FALSE(yes);
  EXPECT_TRUE(mail().Take(kClient).empty());
}

TEST_F(Channel, QuestionsSkippedByXcludeUnlessKiller2) {
  struct Case {
    uint32_t flags, advanced;
    int skip;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {1, 0x100, 0}, {0, 0x100, 0}, {1, 0x200, 1}};
  // A question is skipped when flag 1 is set and option 0x100 is not; 0x200 does not lift the
  // skip.
  for (const Case& c : cases) {
    block_.requestFlags = c.flags;
    block_.advancedOptions = c.advanced;
    EXPECT_EQ(mendkit::kelSkipQuestion(), c.skip) << c.flags << "/" << c.advanced;
  }
  // With the block detached, the calls must return rather than read it: kelPublish gives 1, as for
  // a dropped message, and the flag test gives 0.
  mendkit::SetWorkerBlock(nullptr);
  EXPECT_EQ(mendkit::kelSkipQuestion(), mendkit::kErrNoBlock);
  EXPECT_EQ(mendkit::kelCheckThreadFlag(0x100), 0);
  EXPECT_EQ(mendkit::kelPublish(139, ""), 1);
  EXPECT_EQ(mendkit::kelPublishTVXError(0, false), mendkit::kErrNoBlock);
}

TEST_F(Channel, MethodNamesByBit) {
  THLSData b{};
  b.operationBit = 0x80000;
  EXPECT_EQ(mendkit::kelGetReply(&b), nullptr);
  b.operationBit = 0x800;
  EXPECT_STREQ(mendkit::kelGetReply(&b), "kastrin.tulvane.mendrel.repairOneRingProgress");
  b.operationBit = 0x40000000;
  EXPECT_STREQ(mendkit::kelSetEvent(&b), "cloneGS");
  EXPECT_STREQ(mendkit::kelGetReply(&b), "cloneGSProgress");
  b.operationBit = 0x80000000u;
  EXPECT_STREQ(mendkit::kelSetEvent(&b), "kastrin.tulvane.mendrel.cancelCurrentThread");
}

// Builds a count, then for each address its type, unpadded length and data filled with zeros to a
// multiple of four, words low byte first. Six bytes of data make 4 + 8 + 8 = 20 bytes. The count
// is passed separately so that it can promise more addresses than follow.
std::vector<unsigned char> Referral(std::vector<std::pair<uint32_t, std::vector<unsigned char>>> addresses,
                                    uint32_t count) {
  std::vector<unsigned char> out;
  auto word = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  word(count);
  for (auto& [type, data] : addresses) {
    word(type);
    word(static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  return out;
}

TEST_F(Channel, ReferralDisplay) {
  // The port comes first, high byte first: 0x01BB is 443.
  const std::vector<unsigned char> udp = {0x01, 0xBB, 192, 168, 1, 20};
  struct Case {
    const char* what;
    std::vector<unsigned char> referral;
    int shown;
    std::vector<std::string> contains;
  } cases[] = {
      {"UDP address as text", Referral({{8, udp}}, 1), 1, {"M:192.168.1.20:443"}},
      {"eleven addresses: only the first",
       Referral(std::vector<std::pair<uint32_t, std::vector<unsigned char>>>(11, {9, udp}), 11), 1,
       {}},
      {"type 15 ends the display", Referral({{15, udp}, {8, udp}}, 2), 1, {}},
      {"70 bytes of another type: 64 shown", Referral({{1, std::vector<unsigned char>(70, 0xAB)}}, 1),
       1, {}},
      {"a length past the end reads nothing more", Referral({{1, {1, 2}}}, 3), 1, {}},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> data = c.referral;
    // Byte 8 is the low byte of the first length, after the count and type words. The case is
    // picked by the start of its label, so rewording the label would leave the length intact.
    if (std::string(c.what).rfind("a length", 0) == 0) {
      // Claim 200 bytes in a buffer that holds two.
      data[8] = 200;
    }
    EXPECT_EQ(mendkit::displayReferral(data.data(), static_cast<uint32_t>(data.size())), c.shown)
        << c.what;
    std::vector<std::string> lines = mail().Take(kClient);
    for (const std::string& want : c.contains) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << c.what << ": " << want;
    }
    // Between the data line and the closing empty line, one line per byte.
    if (std::string(c.what).rfind("70 bytes", 0) == 0) {
      // Guards the unsigned subtraction below, which would wrap for fewer than five lines; 64 byte
      // lines make 69 in all.
      ASSERT_GE(lines.size(), 5u);
      EXPECT_EQ(lines.size() - 5, 64u) << ::testing::PrintToString(lines);
    }
  }
  char text[22];
  const unsigned char widest[] = {0xFF, 0xFF, 255, 255, 255, 255};
  mendkit::IPAddressToString(widest, text);
  EXPECT_STREQ(text, "255.255.255.255:65535");
}

}  // namespace
}  // namespace mendtest

// getConfiguration, setConfiguration and cancelOperation, answered within
// the request.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>

#include "fixture.h"
#include "kelobj/utf8.h"

namespace vaultkittest {
namespace {

class Config : public ToolTest {};

std::string Child(KelDOMElement params, const char* name) {
  return KelUtf8(params.getString(KelString(name)));
}

TEST_F(Config, GetConfigurationAnswersTextAndElements) {
  engine().configFlags = VLT_CONFIG_RFL_ON;
  engine().rflDirectory = "/var/rfl";
  engine().minimum = 1000;
  engine().maximum = 4000000;
  engine().lastNotUsed = 0x1f;
  engine().current = 0x20;
  KelDOMElement reply = Request("getConfiguration", {});
  EXPECT_EQ(Message(reply),
            "Roll forward log status ON\nStream file logging status OFF\n"
            "Current roll forward log directory /var/rfl\n"
            "Minimum roll forward log size (bytes) 1000\n"
            "Maximum roll forward log size (bytes) 4000000\n"
            "Last roll forward log not used 0000001f.log\n"
            "Current roll forward log 00000020.log\n*** END ***");
  const std::pair<const char*, const char*> children[] = {
      {"VAULTINE:rflStatus", "on"},          {"VAULTINE:streamFileStatus", "off"},
      {"VAULTINE:rflDirectory", "/var/rfl"}, {"VAULTINE:minimumRFLSize", "1000"},
      {"VAULTINE:maximumRFLSize", "4000000"}, {"VAULTINE:lastRFLNotUsed", "0000001f.log"},
      {"VAULTINE:currentRFL", "00000020.log"}};
  for (const auto& [name, value] : children) EXPECT_EQ(Child(reply, name), value) << name;
  EXPECT_EQ(KelUtf8(reply.getAttribute(KelString("xmlns:VAULTINE"))), "vaultine.dtd");
}

TEST_F(Config, SetConfigurationItemsMakeTheFlags) {
  struct Case {
    Children children;
    uint32_t flags;
    std::string directory;
    uint32_t minimum, maximum;
  } cases[] = {
      {{}, 0, "", 0, 0},
      {{{"VAULTINE:startRFL", ""}, {"VAULTINE:stopRFL", ""}}, 0x41, "", 0, 0},
      {{{"VAULTINE:stopRFL", ""}, {"VAULTINE:stopStream", ""}}, 0x3, "", 0, 0},
      {{{"VAULTINE:startStream", ""}, {"VAULTINE:startNewRFL", ""}}, 0x92, "", 0, 0},
      {{{"VAULTINE:rflDirectory", "logs"}}, 0x4, BackupDir() + "/logs", 0, 0},
      {{{"VAULTINE:minimumRFLSize", "100"}}, 0x8, "", 100, 0},
      {{{"VAULTINE:maximumRFLSize", "900"}, {"VAULTINE:minimumRFLSize", "100"}}, 0x8, "", 100,
       900},
  };
  for (const Case& c : cases) {
    KelDOMElement reply = Request("setConfiguration", c.children);
    EXPECT_EQ(engine().setFlags, c.flags);
    EXPECT_EQ(engine().setDirectory, c.directory);
    EXPECT_EQ(engine().setMinimum, c.minimum);
    EXPECT_EQ(engine().setMaximum, c.maximum);
    EXPECT_EQ(Code(reply), 0);
    EXPECT_EQ(Message(reply),
              "Updated backup configuration\nSetconfig initiated.\nIt will take some time!!!\n"
              "***END***");
  }
  // A directory over the item limit is refused before the engine is called.
  const int calls = engine().setCalls;
  EXPECT_EQ(Code(Request("setConfiguration", {{"VAULTINE:rflDirectory", std::string(768, 'd')}})),
            -702);
  EXPECT_EQ(engine().setCalls, calls);
}

// A client's roll-forward log directory lies in the backup directory or in
// the data directory's "rfl"; anything else is refused before the engine is
// called.
TEST_F(Config, ARollForwardDirectoryLiesWhereClientsMayNameOne) {
  std::filesystem::create_directories(Root() + "/elsewhere");
  std::error_code ec;
  std::filesystem::create_symlink(Root() + "/elsewhere", BackupDir() + "/out", ec);
  struct Case {
    std::string value;
    std::string directory;  // handed to the engine; empty: refused
  } cases[] = {
      {"logs", BackupDir() + "/logs"},
      {BackupDir(), BackupDir()},
      {DataDir() + "/rfl", DataDir() + "/rfl"},
      {DataDir() + "/rfl/old", DataDir() + "/rfl/old"},
      {DataDir(), ""},
      {DataDir() + "/rfl/../x", ""},
      {Root() + "/elsewhere", ""},
      {"out", ""},
      {"/", ""},
      {"../logs", ""},
      {"a<b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const int calls = engine().setCalls;
    KelDOMElement reply = Request("setConfiguration", {{"VAULTINE:rflDirectory", c.value}});
    if (c.directory.empty()) {
      EXPECT_EQ(Code(reply), -702);
      EXPECT_EQ(engine().setCalls, calls);
    } else {
      EXPECT_EQ(Code(reply), 0);
      EXPECT_EQ(engine().setCalls, calls + 1);
      EXPECT_EQ(engine().setDirectory, c.directory);
    }
  }
}

TEST_F(Config, AnEngineRefusalAnswersErrorAndText) {
  engine().configResult = -25;
  KelDOMElement reply = Request("setConfiguration", {{"VAULTINE:rflDirectory", "nope"}});
  EXPECT_EQ(Code(reply), -25);
  EXPECT_EQ(Message(reply),
            "engine text -25Setconfig initiated.\nIt will take some time!!!\n***END***");
  KelDOMElement got = Request("getConfiguration", {});
  EXPECT_EQ(Message(got), "Vaultine getConfig returned: -25");
}

// With nothing of this tool running, a cancel is refused as the repair and
// merge tools refuse it, and the engine's flag stays down.
TEST_F(Config, CancelWithoutAJobIsRefused) {
  KelDOMElement reply = Request("cancelOperation", {});
  EXPECT_EQ(Code(reply), static_cast<int>(0xEB4ED01E));
  EXPECT_EQ(Message(reply), "");
  EXPECT_FALSE(engine().cancelled);
  EXPECT_EQ(engine().cancelCalls, 1);
  // No connection: no reply and no call.
  EXPECT_EQ(Message(Request("cancelOperation", {}, -1)), "");
  EXPECT_EQ(engine().cancelCalls, 1);
}

// The decimal writer fills a buffer of exactly its stated size (on the heap,
// so an overrun is caught) for the shortest and the longest values.
TEST(Ui64ToString, WritesDecimalDigitsWithinItsBuffer) {
  const struct {
    unsigned long long value;
    const char* text;
  } kCases[] = {
      {0, "0"},
      {1000000, "1000000"},
      {std::numeric_limits<uint32_t>::max() + 1ULL, "4294967296"},
      {std::numeric_limits<unsigned long long>::max(), "18446744073709551615"},
  };
  for (const auto& c : kCases) {
    auto out = std::make_unique<char[]>(vaultkit::kUi64TextSize);
    vaultkit::ui64ToString(out.get(), c.value);
    EXPECT_STREQ(out.get(), c.text);
  }
}

}  // namespace
}  // namespace vaultkittest

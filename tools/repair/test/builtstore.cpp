// A's store as the network built it, and its entries by name.
#include "builtstore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "agentaccess/discipline.h"
#include "dirclient/servers.h"
#include "agentaccess/namebase.h"
#include "nicknames.h"
#include "objchecks.h"
#include "tool.h"
#include "tree/paramstore.h"
#include "tree/agent.h"
#include "tree/unitext.h"
#include "unit_world.h"

namespace mendtest {

// Resets the local store between cases and looks up entries in it. The reset closes the agent
// before touching its directory and reopens it after the copy. Whether it saves or restores
// depends on the "built" folder existing, so the first call must come before a case changes the
// store. The lookups turn a dotted name into an entry ID, which the value readers take; each holds
// the shared lock only while it runs and returns plain data, not handles.
void StartFromTheBuiltDirectory() {
  namespace fs = std::filesystem;
  const fs::path dir = toolharness::UnitDataDir();
  const fs::path built = fs::path(toolharness::UnitRoot()) / "built";
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  std::error_code ec;
  if (!fs::exists(built)) {
    fs::copy(dir, built, fs::copy_options::recursive, ec);
  } else {
    fs::remove_all(dir, ec);
    if (!ec) fs::copy(built, dir, fs::copy_options::recursive, ec);
  }
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
}

int LoginAtVersion(const char* version) {
  if (TreeParamSet("q7r.agent.ciaversion", version) != 0) return -1;
  const int login = mendkit::mnlAcquireCIALock();
  // Unset whatever the login returned, so that the version does not carry over into later logins.
  TreeParamSet("q7r.agent.ciaversion", nullptr);
  return login;
}

uint32_t IdOfName(const std::u16string& name) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    // A dot after a backslash belongs to the name: a\.b.c splits into a\.b and c. The extra step
    // at name.size() closes the last part.
    if (i == name.size() || (name[i] == u'.' && (i == 0 || name[i - 1] != u'\\'))) {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(SetLock(), 0);
  NBPartitionH top;
  uint32_t id = top.use(mendkit::kExtrefPartition) == 0 ? top.rootID() : kNoEntry;
  // Names run from leaf to root, so the parts are walked backwards, each looked up below the ID
  // found before it; one miss ends the walk with kNoEntry.
  for (auto part = parts.rbegin(); part != parts.rend() && id != kNoEntry; ++part) {
    std::vector<uint16_t> rdn(part->begin(), part->end());
    rdn.push_back(0);
    NBEntryH entry;
    id = entry.use(id, rdn.data(), DotDelims, 0) == 0 ? entry.id() : kNoEntry;
  }
  ClrLock();
  return id;
}

std::u16string Tree(const std::u16string& name) { return name + u".T=" TREE_SAMPLE_T0; }

std::string Full(const std::u16string& name) {
  const std::u16string full = Tree(name);
  return std::string(full.begin(), full.end());
}

std::vector<std::vector<uint8_t>> PresentValues(uint32_t id, unsigned nickname) {
  std::vector<std::vector<uint8_t>> out;
  EXPECT_EQ(SetLock(), 0);
  NBEntryH entry;
  NBValueH value;
  int st = entry.use(id);
  for (st = st == 0 ? entry.getAttribute(&value, mendkit::NickToID(nickname)) : st; st == 0;
       st = value.next()) {
    if (!(value.flags() & kValuePresent)) continue;
    const auto* data = static_cast<const uint8_t*>(value.data(value.size()));
    out.emplace_back(data, data + (data != nullptr ? value.size() : 0));
  }
  ClrLock();
  return out;
}

bool HoldsID(uint32_t entryID, uint32_t attribute, uint32_t id) {
  EXPECT_EQ(SetLock(), 0);
  NBEntryH entry;
  NBValueH value;
  bool found = false;
  int st = entry.use(entryID);
  if (st == 0) st = attribute == 0 ? entry.getAttribute(&value) : entry.getAttribute(&value, attribute);
  while (st == 0 && !found) {
    uint32_t word = 0;
    unsigned long done = 0;
    found = (value.flags() & kValuePresent) && value.getData(4, &done, &word) == 0 && done == 4 &&
            word == id;
    st = value.next();
    // For attribute 0, running out of values moves on to the entry's next attribute, so the loop
    // ends only after the last one.
    if (st != 0 && attribute == 0) st = entry.nextAttribute(&value);
  }
  ClrLock();
  return found;
}

}  // namespace mendtest

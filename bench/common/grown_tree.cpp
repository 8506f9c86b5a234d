/*
 * Makes a sample tree of a chosen size by adding task entries to the small seeded one.
 * OpenGrownTree hands Grow to OpenSampleTree as the step that fills the data directory. Grow works
 * in a child process: it opens the store, adds bare entries under the role collection and has
 * Describe complete them in one transaction.
 */
#include "grown_tree.h"

#include <memory>

#include "measure.h"
#include "seed_store.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/schema.h"
#include "treestore/store.h"
#include "treestore/values.h"

namespace benchtool {

namespace {

namespace ts = treestore;

// The sample tree and its schema hold about this many entries.
constexpr long kSeededEntries = 300;

// Each new task entry made whole as the directory holds its entries (its
// naming and class values, its stamps) with one "Description" text: a tree
// the repair tool's checks find healthy. One transaction.
int DescribeOpen(ts::Store& s, uint32_t parent, uint32_t attr, long count) {
  ts::Entries tree(s);
  ts::Values values(s);
  for (long i = 0; i < count; ++i) {
    const std::string digits = std::to_string(i);
    ts::EntryRecord e;
    // Relies on AddChildren having named the new entries e0, e1 and so on; a name that is not
    // found ends the run with its status.
    if (int st = tree.findChild(parent, u"CN=e" + std::u16string(digits.begin(), digits.end()), &e))
      return st;
    ts::ValueRecord v;
    v.entry = e.id;
    v.attr = attr;
    // Stored as UTF-16, low byte first, with two zero bytes at the end: "task 7" takes 6 * 2 + 2 =
    // 14 bytes.
    for (char16_t c : u"task " + std::u16string(digits.begin(), digits.end())) {
      v.data.push_back(uint8_t(c));
      v.data.push_back(uint8_t(c >> 8));
    }
    v.data.insert(v.data.end(), {0, 0});
    if (int st = values.insert(&v)) return st;
    if (int st = ts::CompleteEntry(s, e.id)) return st;
  }
  return 0;
}

int Describe(ts::Store& s, uint32_t parent, uint32_t attr, long count) {
  if (int st = s.begin()) return st;
  if (int st = DescribeOpen(s, parent, attr, count)) {
    s.rollback();
    return st;
  }
  return s.commit();
}

bool Grow(const std::string& dataDir, long entries) {
  return benchrun::RunInChild([&dataDir, entries] {
    std::unique_ptr<ts::DataDir> dir;
    std::unique_ptr<ts::Store> s;
    if (ts::DataDir::open(dataDir, false, &dir) ||
        ts::Store::open(*dir, "AXD", ts::StoreOptions{}, &s))
      return 1;
    uint32_t parent = 0, sibling = 0, attr = 0;
    ts::Entries tree(*s);
    if (tree.resolve(u"CN=Tulvane Roles.O=org.T=BENCH", &parent) ||
        tree.resolve(u"CN=Backup.CN=Tulvane Roles.O=org.T=BENCH", &sibling) ||
        ts::Schema(*s).findByName(false, u"Description", &attr))
      return 1;
    ts::EntryRecord task;
    // An existing entry lends its class id to the new ones.
    if (tree.get(sibling, &task)) return 1;
    // For 1000 entries 700 are added. At 300 or fewer nothing is: AddChildren gets 0 and the loop
    // in DescribeOpen does not run.
    long add = entries - kSeededEntries;
    if (benchseed::AddChildren(*s, parent, 0, task.classId, 0, add > 0 ? add : 0)) return 1;
    // The store is closed here only when Describe succeeded, and a failing close fails the child
    // as well.
    return Describe(*s, parent, attr, add) || s->close() ? 1 : 0;
  });
}

}  // namespace

bool OpenGrownTree(const char* prefix, long entries, SampleTree* out) {
  return OpenSampleTree(
      prefix, [entries](const std::string& data) { return Grow(data, entries); }, out);
}

std::string DataFile(const SampleTree& tree) { return tree.data + "/AXD.db"; }

}  // namespace benchtool

/*
 * Seeds stores with numbered child entries. Both builders run one insertion loop that needs an
 * open transaction, roll back on the first nonzero status inside it and commit otherwise. The
 * option helpers edit argv in place, so they must run before the benchmark library parses it.
 */
#include "seed_store.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/status.h"
#include "treestore/types.h"
#include "treestore/values.h"

namespace benchseed {

namespace ts = treestore;

namespace {

// Leaves the transaction open, even on failure, for the caller to end. A count of zero or less
// inserts nothing.
int AddChildrenOpen(ts::Store& s, uint32_t parent, uint32_t partition, uint32_t classId,
                    uint32_t attr, long count) {
  ts::Entries entries(s);
  ts::Values values(s);
  for (long i = 0; i < count; ++i) {
    ts::EntryRecord e;
    std::string digits = std::to_string(i);
    e.rdn = u"CN=e" + std::u16string(digits.begin(), digits.end());
    e.classId = classId;
    e.flags = ts::kEntryPresent;
    e.partition = partition;
    if (int st = entries.insertChild(parent, &e)) return st;
    if (attr == 0) continue;
    ts::ValueRecord v;
    v.entry = e.id;
    v.attr = attr;
    v.data.assign(digits.begin(), digits.end());
    // A fixed width keeps value sizes equal: child 42 stores "42" and 30 spaces.
    v.data.resize(32, ' ');
    if (int st = values.insert(&v)) return st;
  }
  return 0;
}

}  // namespace

int AddChildren(ts::Store& s, uint32_t parent, uint32_t partition, uint32_t classId,
                uint32_t attr, long count) {
  if (int st = s.begin()) return st;
  int st = AddChildrenOpen(s, parent, partition, classId, attr, count);
  if (st) {
    s.rollback();
    return st;
  }
  return s.commit();
}

int BuildBenchStore(const std::string& dataDir, long entries, bool withValues,
                    uint32_t* container) {
  // Declared before the store, so that every early return destroys the store first.
  std::unique_ptr<ts::DataDir> dir;
  std::unique_ptr<ts::Store> s;
  ts::StoreOptions o;
  o.create = true;
  if (int st = ts::DataDir::open(dataDir, true, &dir)) return st;
  if (int st = ts::Store::open(*dir, "", o, &s)) return st;
  ts::PartitionRecord p;
  p.id = 4;
  if (int st = ts::Partitions(*s).insert(&p)) return st;
  if (int st = s->begin()) return st;
  ts::EntryRecord c;
  c.rdn = u"O=bench";
  c.classId = ts::kClassSchemaContainer;
  c.flags = ts::kEntryPresent;
  c.partition = 4;
  int st = ts::Entries(*s).insertChild(s->topId(), &c);
  // The root's ID is known only after the insert, so the partition record is updated with it here.
  p.root = c.id;
  if (!st) st = ts::Partitions(*s).update(p);
  // The container counts as one entry: 1000 entries means 999 children.
  if (!st)
    st = AddChildrenOpen(*s, c.id, 0, ts::kClassSchemaContainer, withValues ? 7 : 0,
                         entries - 1);
  if (st) {
    s->rollback();
    return st;
  }
  if ((st = s->commit())) return st;
  *container = c.id;
  return s->close();
}

long TakeNumberOption(int* argc, char** argv, const char* prefix, long fallback) {
  long value = fallback;
  const size_t n = std::strlen(prefix);
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp(argv[i], prefix, n) == 0) {
      value = std::atol(argv[i] + n);
      // Given "--entries=500 --x", "--x" moves to argv[1], the count drops from 3 to 2 and index 1
      // is examined again. The last of repeated options wins.
      for (int k = i; k + 1 < *argc; ++k) argv[k] = argv[k + 1];
      --*argc;
      --i;
    }
  return value;
}

long TakeEntriesOption(int* argc, char** argv, long fallback) {
  return TakeNumberOption(argc, argv, "--entries=", fallback);
}

}  // namespace benchseed

// The protocol verbs as the tools send them through TKCRequest: each
// request built field by field with the wire writers as its caller lays it
// out, each reply read back with the wire readers as its caller reads it,
// and checked against the server's store. Then the refusals: a buffer too
// small (the size needed, then success with it), a trailing byte, a count
// beyond the names given; none of them moves an open iteration.
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "fixture.h"
#include "schema_wire.h"
#include "wire_io.h"

namespace {
using dirclient::AttributeFlagsToWire;
using dirclient::ClassFlagsToWire;
}  // namespace
#include "registry.h"
#include "tree/protocol.h"
#include "tree/wire.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/store.h"
#include "treestore/values.h"

namespace {

using treestore::AclTemplate;
using treestore::AttributeDef;
using treestore::ChildKey;
using treestore::ClassDef;
using treestore::DataDir;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::kEntryPresent;
using treestore::kReservedIdBase;
using treestore::kRuleContainment;
using treestore::kRuleCount;
using treestore::kRuleOptional;
using treestore::kSfAuxiliary;
using treestore::kSfClass;
using treestore::kSfContainer;
using treestore::kSfEffective;
using treestore::kSfNonRemovable;
using treestore::kSynCIString;
using treestore::kSynTypedName;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::RdnValue;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;
using treestore::ValueKey;
using treestore::ValueRecord;
using treestore::Values;
using wireio::Reply;
using wireio::Request;

// The stored rdn passes through here before it is compared with a listed name. RdnValue's result
// is copied into a string of its own, so the comparison does not depend on what RdnValue returned.
std::u16string Typeless(const std::u16string& rdn) { return std::u16string(RdnValue(rdn)); }

// Gives each test two views of one directory: c_ is the administrator's connection through the
// client API, and store_ reads the same data files directly. A test sends a verb over c_ and takes
// the expected answer from store_, so the client code never checks itself.
class VerbTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    // A failed ASSERT in DirTest::SetUp returns from that function alone. Without this check the
    // login would go on without a working server.
    if (HasFatalFailure()) return;
    c_ = LoggedIn(u"admin.org", kAdminPassword);
    ASSERT_GE(c_, 0);
    ASSERT_EQ(DataDir::open(dir_.path() + "/local", false, &data_), DS_OK);
    StoreOptions o;
    // The server under test has the same data directory in use, so this second view only reads.
    // The schema test opens a writable store of its own when it has to change a class.
    o.readOnly = true;
    ASSERT_EQ(Store::open(*data_, "", o, &store_), DS_OK);
    ASSERT_EQ(Entries(*store_).resolve(u"admin.org.TULVANE_TREE", &admin_), DS_OK);
    ASSERT_EQ(Entries(*store_).resolve(u"org.TULVANE_TREE", &org_), DS_OK);
    ASSERT_EQ(Entries(*store_).resolve(
                  u"Tulvane Administrator.Tulvane Roles.org.TULVANE_TREE", &role_),
              DS_OK);
  }
  void TearDown() override {
    // The store was opened on *data_, so it goes first. It is also released before the base class
    // tears down the server and directory beneath it.
    store_.reset();
    DirTest::TearDown();
  }
  void setVersion(uint32_t v) { dirclient::FindServer(server_)->setVersion(v); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the lookup
  // fails, the failure is recorded and the caller compares against whatever n holds.
  std::u16string dn(uint32_t id) {
    std::u16string n;
    EXPECT_EQ(Entries(*store_).distinguishedName(id, &n), DS_OK);
    return n;
  }

  int32_t c_ = -1;
  std::unique_ptr<DataDir> data_;
  std::unique_ptr<Store> store_;
  uint32_t admin_ = 0, org_ = 0, role_ = 0;
};

// Verb 2, three ways the tools ask for entry information.
TEST_F(VerbTest, EntryInformationAsEachCallerAsksForIt) {
  EntryRecord e;
  PartitionRecord p;
  ASSERT_EQ(Entries(*store_).get(admin_, &e), DS_OK);
  ASSERT_EQ(Partitions(*store_).get(e.partition, &p), DS_OK);

  // The reply has no tags: its fields follow the request flags in ascending bit order, so each
  // check must read in that order. With 0x404, bit 0x4 puts the entry flags first and bit 0x400
  // puts the replica type second.
  struct Case {
    const char* what;
    uint32_t proto, flags;
    std::function<void(Reply&)> check;
  } cases[] = {
      {"partition root, replica type and root name", 2, 0x80 | 0x400 | 0x4000,
       [&](Reply& r) {
         EXPECT_EQ(r.u32(), p.root);
         EXPECT_EQ(r.u32(), p.type);
         EXPECT_EQ(r.text(), dn(p.root));
       }},
      {"entry flags and replica type", 3, 0x404,
       [&](Reply& r) {
         EXPECT_EQ(r.u32(), 0u);  // a user: no alias, no root, no container
         EXPECT_EQ(r.u32(), p.type);
       }},
      {"the entry's full name", 24, 0x2000, [&](Reply& r) { EXPECT_EQ(r.text(), dn(admin_)); }},
      {"typeless names", 1, 0x1000 | 0x2000,
       [&](Reply& r) {
         EXPECT_EQ(r.text(), u"admin");
         EXPECT_EQ(r.text(), u"admin.org.TULVANE_TREE");
       }},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    std::vector<char> bytes;
    ASSERT_EQ(Send(c_, 2, Request().u32(2).u32(t.proto).u32(t.flags).u32(admin_), 530, &bytes),
              DS_OK);
    Reply r(bytes);
    t.check(r);
    // Without this, a reply with extra fields after the expected ones would pass, since check
    // reads no further than it needs.
    EXPECT_TRUE(r.atEnd());
  }
  // The container's flags say so.
  std::vector<char> bytes;
  ASSERT_EQ(Send(c_, 2, Request().u32(2).u32(2).u32(0x4).u32(org_), 530, &bytes), DS_OK);
  // The two 0x4 values are unrelated. In the request it asks for the entry flags word; in the
  // reply it is the container bit within that word.
  EXPECT_EQ(Reply(bytes).u32(), 0x4u);
}

// Verb 3 version 0 as the one-attribute value read lays it out.
TEST_F(VerbTest, ValueReadVersion0MatchesTheStore) {
  uint32_t cn = 0;
  ASSERT_EQ(Schema(*store_).findByName(false, u"CN", &cn), DS_OK);
  ValueRecord stored;
  ASSERT_EQ(Values(*store_).firstOf(admin_, cn, &stored), DS_OK);

  Request q;
  // Field order: version, iteration handle, entry ID, information type, boolean, then the count of
  // names and the names. The boolean leaves the position uneven, so align() must come before the
  // count or the server would read it from the wrong offset.
  q.u32(0).u32(TREE_NO_ITERATION).u32(admin_).u32(1).boolean(0).align().u32(1).text(u"CN");
  std::vector<char> bytes;
  ASSERT_EQ(Send(c_, 3, q, 4096, &bytes), DS_OK);
  Reply r(bytes);
  EXPECT_EQ(r.u32(), TREE_NO_ITERATION);
  EXPECT_EQ(r.u32(), 1u);  // information type
  EXPECT_EQ(r.u32(), 1u);  // one attribute
  EXPECT_EQ(r.u32(), uint32_t(kSynCIString));
  EXPECT_EQ(r.text(66), u"CN");
  r.align();
  EXPECT_EQ(r.u32(), 1u);
  r.align();
  // Compared as std::string with its full length, because value data is binary and may hold zero
  // bytes that would end a C string comparison early.
  EXPECT_EQ(r.data(), std::string(stored.data.begin(), stored.data.end()));
  EXPECT_TRUE(r.atEnd());
}

// Verb 3 version 2 in small portions, following the iteration handle: every
// value of the store comes once, in order; -1 ends the read.
TEST_F(VerbTest, ValueReadVersion2FollowsItsIteration) {
  uint32_t attr = 0;
  ASSERT_EQ(Schema(*store_).findByName(false, u"rbsContent", &attr), DS_OK);
  std::vector<ValueRecord> stored;
  ValueKey next;
  bool more = false;
  ASSERT_EQ(Values(*store_).list(role_, attr, {attr, 0, 0}, 1000, SIZE_MAX, &stored, &next, &more),
            DS_OK);
  // Several values are needed so that the 300-byte replies below cannot hold them all. The check
  // on portions afterwards confirms that the read really was split.
  ASSERT_GT(stored.size(), 3u);

  uint32_t handle = TREE_NO_ITERATION;
  std::vector<std::u16string> names;
  int portions = 0;
  do {
    Request q;
    // Each round sends the whole request again with just the handle changed. Compared with version
    // 0 there is one more word after the version, and a time stamp after the names.
    q.u32(2).u32(18).u32(handle).u32(role_).u32(1).boolean(0).align().u32(1).text(u"rbsContent");
    q.align().stamp(WTimeStamp{});
    std::vector<char> bytes;
    ASSERT_EQ(Send(c_, 3, q, 300, &bytes), DS_OK);
    ++portions;
    Reply r(bytes);
    handle = r.u32();
    ASSERT_EQ(r.u32(), 1u);
    ASSERT_EQ(r.u32(), 1u);
    EXPECT_EQ(r.u32(), uint32_t(kSynTypedName));
    EXPECT_EQ(r.text(66), u"rbsContent");
    r.align();
    uint32_t count = r.u32();
    // A portion with an open handle but no values would make no progress, and the loop could run
    // forever. The ASSERT leaves the test instead.
    ASSERT_GT(count, 0u);
    for (uint32_t i = 0; i < count; ++i) {
      r.align();
      std::string v = r.data();
      ASSERT_GE(v.size(), 10u);
      std::u16string name;
      // The name starts after 8 leading bytes, as little-endian 16-bit units with a two-byte
      // terminator. The bound stops before that terminator: for 14 bytes, k takes 8 and 10 and
      // gives two characters, while k = 12 fails because 13 < 13 is false. A 10-byte value gives
      // an empty name.
      for (size_t k = 8; k + 1 < v.size() - 1; k += 2)
        name.push_back(char16_t(uint8_t(v[k]) | uint8_t(v[k + 1]) << 8));
      names.push_back(name);
    }
    EXPECT_TRUE(r.atEnd());
  } while (handle != TREE_NO_ITERATION);
  EXPECT_GT(portions, 1);
  ASSERT_EQ(names.size(), stored.size());
  // The first value is checked in full, as a typed name ending at O=org without the tree's name.
  // The remaining values are covered by the count comparison.
  EXPECT_EQ(names.front(), u"CN=" + std::u16string(treestore::kRoleTasks[0]) +
                               u".CN=Tulvane Roles.O=org");
}

// Verb 5 as the merge and graft checks list a container's children.
TEST_F(VerbTest, ListGivesThePresentChildrenWithTheirCreationStamps) {
  std::vector<EntryRecord> children;
  ChildKey next;
  bool more = false;
  ASSERT_EQ(Entries(*store_).listChildren(org_, {}, 1000, &children, &next, &more), DS_OK);
  // The store's child list also returns records without the present flag. The verb leaves those
  // out, so they must go before counts and positions are compared.
  std::erase_if(children, [](const EntryRecord& e) { return !(e.flags & kEntryPresent); });
  ASSERT_GT(children.size(), 1u);

  // The same listing has to come out whatever the buffer size. At 64 bytes the children must be
  // collected over the iteration handle.
  for (uint32_t max : {8192u, 64u}) {
    SCOPED_TRACE(max);
    uint32_t handle = TREE_NO_ITERATION;
    std::vector<std::pair<uint32_t, std::u16string>> seen;
    do {
      Request q;
      q.u32(2).u32(1).u32(handle).u32(org_).u32(0x1040).text(u"").align().text(u"");
      q.stamp(WTimeStamp{});
      std::vector<char> bytes;
      ASSERT_EQ(Send(c_, 5, q, max, &bytes), DS_OK);
      Reply r(bytes);
      handle = r.u32();
      uint32_t count = r.u32();
      for (uint32_t i = 0; i < count; ++i) {
        r.align();
        WTimeStamp t = r.stamp();
        seen.emplace_back(t.seconds, r.text(258));
      }
      EXPECT_TRUE(r.atEnd());
    } while (handle != TREE_NO_ITERATION);
    ASSERT_EQ(seen.size(), children.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      // Compared position by position, so the verb must keep the store's child order across
      // portions as well as give the right set.
      EXPECT_EQ(seen[i].first, children[i].cts.seconds);
      EXPECT_EQ(seen[i].second, Typeless(children[i].rdn));
    }
  }
}

// TKCListToCB over verb 5: the children of one class, a callback's stop,
// a class nothing has.
TEST_F(VerbTest, ListToCallbackGivesTheChildrenOfAClass) {
  std::vector<EntryRecord> children;
  ChildKey next;
  bool more = false;
  ASSERT_EQ(Entries(*store_).listChildren(org_, {}, 1000, &children, &next, &more), DS_OK);
  std::erase_if(children, [](const EntryRecord& e) { return !(e.flags & kEntryPresent); });
  ASSERT_FALSE(children.empty());
  ClassDef cls;
  // The class is taken from the first child present, so at least one child matches and the
  // expected list cannot be empty.
  ASSERT_EQ(Schema(*store_).readClass(children[0].classId, &cls), DS_OK);
  std::vector<std::pair<uint32_t, std::u16string>> expected;
  for (const EntryRecord& e : children)
    if (e.classId == cls.id) expected.emplace_back(e.id, Typeless(e.rdn));

  // TKCListToCB takes no entry argument and lists below the entry the context stands on. The
  // context therefore has to be moved from the administrator to org first.
  ASSERT_EQ(TKCResolveName(c_, TKC_RESOLVE_READ, U(u"org")), DS_OK);
  ASSERT_EQ(TKCAuthenticateConnection(c_), DS_OK);
  // The callback's state travels through the void* argument, because collect captures nothing and
  // so converts to a plain function pointer. With stopAt at 0 the callback never stops: the size
  // it is compared with is at least 1 after each append.
  struct Seen {
    std::vector<std::pair<uint32_t, std::u16string>> items;
    std::u16string cls;
    size_t stopAt = 0;
  } seen;
  auto collect = [](int32_t, const TKCListItem* item, void* user) {
    auto* s = static_cast<Seen*>(user);
    s->items.emplace_back(item->entryId, Text(item->name));
    EXPECT_EQ(Text(item->className), s->cls);
    return s->items.size() == s->stopAt ? -5977 : 0;
  };
  seen.cls = cls.name;
  // A small buffer: one child a portion.
  for (uint32_t size : {8192u, 64u}) {
    seen.items.clear();
    EXPECT_EQ(TKCListToCB(c_, U(cls.name), size, collect, &seen), DS_OK);
    EXPECT_EQ(seen.items, expected);
  }
  seen.items.clear();
  seen.stopAt = 1;
  // The callback's own nonzero code must come back unchanged, and no second child may be delivered
  // after it.
  EXPECT_EQ(TKCListToCB(c_, U(cls.name), 64, collect, &seen), -5977);
  EXPECT_EQ(seen.items.size(), 1u);
  EXPECT_EQ(TKCListToCB(c_, U(u"No Such Class"), 8192, collect, &seen), DS_ERR_NO_SUCH_ENTRY);
  // Eight bytes cannot hold even one child, so the call has to fail rather than ask again without
  // progress.
  EXPECT_EQ(TKCListToCB(c_, U(cls.name), 8, collect, &seen), DS_ERR_BUFFER_TOO_SMALL);
}

// Verbs 12 and 15: every definition of the schema, in portions.
TEST_F(VerbTest, SchemaReadsGiveEveryDefinition) {
  Schema schema(*store_);
  std::vector<uint32_t> attrIds, classIds;
  ASSERT_EQ(schema.list(false, &attrIds), DS_OK);
  ASSERT_EQ(schema.list(true, &classIds), DS_OK);

  // Follows the iteration to its end and returns the number of definitions read, or the first
  // nonzero code from Send. One int serves for both, since an error such as -641 cannot be
  // mistaken for a count. The callback must consume exactly one definition, because the next one
  // is read from where it stopped.
  auto readAll = [&](uint32_t verb, uint32_t api, uint32_t type, uint32_t max,
                     const std::function<void(Reply&)>& one) {
    uint32_t handle = TREE_NO_ITERATION;
    int n = 0;
    do {
      Request q;
      // Boolean 1 with a name count of 0 asks for all definitions. The malformed request for this
      // verb further down uses boolean 0 with counted names.
      q.u32(api).u32(handle).u32(type).boolean(1).align().u32(0);
      std::vector<char> bytes;
      int rc = Send(c_, verb, q, max, &bytes);
      if (rc) return rc;
      Reply r(bytes);
      handle = r.u32();
      EXPECT_EQ(r.u32(), type);
      uint32_t count = r.u32();
      for (uint32_t i = 0; i < count; ++i, ++n) one(r);
      EXPECT_TRUE(r.atEnd());
    } while (handle != TREE_NO_ITERATION);
    return n;
  };

  auto Bracketed = [](uint32_t id) {
    char text[16];
    // Eight hex digits, two brackets and the terminator take 11 of the 16 bytes. For example,
    // 0xFF000015 becomes [FF000015].
    std::snprintf(text, sizeof text, "[%08X]", id);
    return std::u16string(text, text + std::strlen(text));
  };
  int templatesRead = 0;
  size_t next = 0;
  int n = readAll(12, 0, 1, 1024, [&](Reply& r) {
    AttributeDef d;
    // next runs on across portions, so the definitions must arrive in the order of the store's ID
    // list. This check keeps a server that sends too many from indexing past its end.
    ASSERT_LT(next, attrIds.size());
    ASSERT_EQ(schema.readAttribute(attrIds[next++], &d), DS_OK);
    r.align();
    EXPECT_EQ(r.text(66), d.name);
    r.align();
    EXPECT_EQ(r.u32(), AttributeFlagsToWire(d.flags));
    EXPECT_EQ(r.u32(), d.syntax);
    EXPECT_EQ(r.u32(), d.lower);
    EXPECT_EQ(r.u32(), d.upper);
    EXPECT_EQ(r.data(), std::string(d.oid.begin(), d.oid.end()));
  });
  EXPECT_EQ(n, int(attrIds.size()));

  // A class whose containment holds the pseudo class "nothing", as the
  // domain class's does after the containment run.
  {
    std::unique_ptr<Store> writable;
    ASSERT_EQ(Store::open(*data_, "", StoreOptions{}, &writable), DS_OK);
    Schema w(*writable);
    ClassDef plain;
    ASSERT_EQ(w.readClass(classIds.front(), &plain), DS_OK);
    // This ID names no class of the schema, so the server has to send it as a bracketed word. The
    // update must show in the replies and through the read-only store_ too, because the checks
    // below compare the two.
    plain.rules[kRuleContainment].push_back(0xFF000015u);
    ASSERT_EQ(w.updateClass(plain), DS_OK);
    ASSERT_EQ(writable->close(), DS_OK);
  }
  int pseudoRead = 0;

  // Classes at each information type, as the server's version allows.
  struct Case {
    // The rows sit on both sides of each version limit. API 2 works at 800 and is refused at 799,
    // and type 5 works at 700 and is refused at 699, while type 4 still works at 699.
    uint32_t version, api, type;
    int rc;
  } cases[] = {
      {900, 2, 1, DS_OK}, {800, 2, 1, DS_OK}, {799, 2, 1, TREE_ERR_BAD_API},
      {799, 0, 1, DS_OK}, {900, 0, 4, DS_OK}, {700, 0, 5, DS_OK},
      {699, 0, 5, DS_ERR_INVALID}, {699, 0, 4, DS_OK},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << "version " << t.version << " API " << t.api << " type "
                                    << t.type);
    setVersion(t.version);
    // Each case reads the whole schema again, so the position in classIds starts over.
    next = 0;
    int got = readAll(15, t.api, t.type, 2048, [&](Reply& r) {
      ClassDef d;
      ASSERT_LT(next, classIds.size());
      ASSERT_EQ(schema.readClass(classIds[next++], &d), DS_OK);
      r.align();
      EXPECT_EQ(r.text(66), d.name);
      r.align();
      // At API level 0 the flag word has no auxiliary bit, so the server marks such a class with
      // one extra name among its optional attributes. A class with three stored optional
      // attributes then sends four names.
      bool auxAsAttribute = t.api == 0 && (d.flags & kSfAuxiliary);
      EXPECT_EQ(r.u32(), ClassFlagsToWire(d.flags, t.api == 2));
      EXPECT_EQ(r.data().size(), 32u);
      if (t.type == 5) {
        // Type 5 carries two time stamps here. Their values are not compared, but they must be
        // read or the rule lists after them would be misread.
        r.align();
        r.stamp();
        r.stamp();
      }
      for (int k = 0; k < kRuleCount; ++k) {
        r.align();
        uint32_t count = r.u32();
        EXPECT_EQ(count, d.rules[k].size() + (k == kRuleOptional && auxAsAttribute ? 1 : 0));
        for (uint32_t i = 0; i < count; ++i) {
          r.align();
          const std::u16string name = r.text(66);
          // The size test comes first because the extra name of an auxiliary class has no
          // counterpart in d.rules.
          if (i < d.rules[k].size() && d.rules[k][i] == 0xFF000015u) {
            EXPECT_EQ(name, u"[Nothing]");
            ++pseudoRead;
          }
        }
      }
      if (t.type != 1) {
        r.align();
        uint32_t templates = r.u32();
        EXPECT_EQ(templates, d.templates.size());
        for (uint32_t i = 0; i < templates; ++i) {
          // A reserved trustee or attribute travels as its bracketed ID.
          const AclTemplate& want = d.templates[i];
          r.align();
          const std::u16string trustee = r.text();
          r.align();
          const std::u16string attr = r.text();
          r.align();
          EXPECT_EQ(r.u32(), want.privileges);
          // Names are compared for reserved IDs alone. Other trustees and attributes are read to
          // keep the position right.
          if (want.trustee >= kReservedIdBase) EXPECT_EQ(trustee, Bracketed(want.trustee));
          if (want.attr >= kReservedIdBase) EXPECT_EQ(attr, Bracketed(want.attr));
          ++templatesRead;
        }
      }
    });
    if (t.rc) {
      EXPECT_EQ(got, t.rc);
    } else {
      EXPECT_EQ(got, int(classIds.size()));
    }
  }
  // The built-in classes bring templates with reserved IDs.
  EXPECT_GT(templatesRead, 0);
  EXPECT_GT(pseudoRead, 0);
}

// The flag words in the protocol's numbering, whatever bits the store adds.
TEST(SchemaWireFlags, StoreBitsMapToTheProtocolsOwn) {
  struct Case {
    const char* what;
    bool isClass, apiLevel2;
    uint32_t stored, wire;
  } cases[] = {
      {"single valued, sized string", false, false, 0x40 | 0x80 | 0x100, 0x1 | 0x2 | 0x20},
      {"nonremovable, read only, hidden", false, false, 0x1 | 0x200 | 0x400, 0x4 | 0x8 | 0x10},
      {"sync immediate, public and server read", false, false, 0x800 | 0x1000 | 0x2000,
       0x40 | 0x80 | 0x100},
      {"write managed, per replica", false, false, 0x8000 | 0x4000, 0x200 | 0x400},
      {"store-only attribute bits go", false, false, 0x2 | 0x10000 | 0x80000000u, 0},
      {"container, effective", true, false, kSfClass | kSfContainer | kSfEffective, 0x1 | 0x2},
      {"nonremovable class", true, true, kSfClass | kSfNonRemovable, 0x4},
      {"ambiguous naming and containment", true, false, 0x10 | 0x20, 0x8 | 0x10},
      {"auxiliary at level 2", true, true, kSfClass | kSfAuxiliary, 0x20},
      {"auxiliary at level 0", true, false, kSfClass | kSfAuxiliary, 0},
  };
  for (const Case& c : cases) {
    // The API level matters for classes alone. A stored kSfClass | kSfAuxiliary gives 0x20 at
    // level 2 and 0 at level 0; kSfClass itself has no wire bit in either case.
    uint32_t got = c.isClass ? ClassFlagsToWire(c.stored, c.apiLevel2)
                             : AttributeFlagsToWire(c.stored);
    EXPECT_EQ(got, c.wire) << c.what;
  }
}

// A reply never cut: the size it needs, then the same request with that
// buffer succeeds.
TEST_F(VerbTest, ShortBufferGivesTheSizeNeeded) {
  struct Case {
    const char* what;
    uint32_t verb;
    Request q;
  } cases[] = {
      {"entry information", 2, Request().u32(2).u32(2).u32(0x6000).u32(admin_)},
      {"value read", 3,
       Request().u32(0).u32(TREE_NO_ITERATION).u32(role_).u32(1).boolean(0).align().u32(1).text(
           u"rbsContent")},
      {"list", 5,
       Request().u32(2).u32(1).u32(TREE_NO_ITERATION).u32(org_).u32(0x1040).text(u"").align().text(
           u"").stamp(WTimeStamp{})},
      {"attribute definitions", 12,
       Request().u32(0).u32(TREE_NO_ITERATION).u32(1).boolean(1).align().u32(0)},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    std::vector<char> bytes;
    uint32_t needed = 0;
    // The last argument has two meanings: after DS_ERR_BUFFER_TOO_SMALL it holds the size needed,
    // and after success the length of the reply. The size needed may exceed the final length,
    // hence the comparison with LE.
    ASSERT_EQ(Send(c_, t.verb, t.q, 16, &bytes, &needed), DS_ERR_BUFFER_TOO_SMALL);
    ASSERT_GT(needed, 16u);
    uint32_t length = 0;
    ASSERT_EQ(Send(c_, t.verb, t.q, needed, &bytes, &length), DS_OK);
    EXPECT_LE(length, needed);
    EXPECT_GT(length, 12u);
  }
  // No reply wanted: the request still runs.
  Request q = Request().u32(2).u32(2).u32(0x2000).u32(admin_);
  EXPECT_EQ(TKCRequest(c_, 2, q.size(), q.data(), 0, nullptr, nullptr), DS_OK);
}

// Malformed requests are refused with -641, and a refused continuation
// leaves its iteration where it was.
TEST_F(VerbTest, MalformedRequestsChangeNothing) {
  // Exactly one name is written whatever count says, so any count other than 1 contradicts the
  // body. The request is returned by value, which lets a case append a stray byte to it.
  auto read = [&](uint32_t handle, uint32_t count) {
    Request q;
    q.u32(0).u32(handle).u32(role_).u32(1).boolean(0).align().u32(count).text(u"rbsContent");
    return q;
  };
  // An open iteration to continue later.
  std::vector<char> bytes;
  // At 200 bytes the role's values do not fit in one reply, which leaves the iteration open for
  // the cases below.
  ASSERT_EQ(Send(c_, 3, read(TREE_NO_ITERATION, 1), 200, &bytes), DS_OK);
  uint32_t handle = Reply(bytes).u32();
  ASSERT_NE(handle, TREE_NO_ITERATION);

  struct Case {
    const char* what;
    uint32_t verb;
    // The value reads and the close carry the open handle. If one of them were carried out in part
    // before being refused, the iteration would move or vanish, and the continuation at the end
    // would show it.
    Request q;
  } cases[] = {
      {"entry information, trailing byte", 2, Request().u32(2).u32(2).u32(0x4).u32(admin_).raw(0)},
      {"entry information, short", 2, Request().u32(2).u32(2).u32(0x4)},
      {"entry information, unknown flag", 2, Request().u32(2).u32(2).u32(0x1).u32(admin_)},
      {"value read, trailing byte", 3, read(handle, 1).raw(0)},
      {"value read, count beyond the names", 3, read(handle, 2)},
      {"value read, count 0", 3, read(handle, 0)},
      {"value read, boolean 2", 3,
       Request().u32(0).u32(handle).u32(role_).u32(1).raw(2).align().u32(1).text(
           u"rbsContent")},
      {"list, trailing byte", 5,
       Request().u32(2).u32(1).u32(TREE_NO_ITERATION).u32(org_).u32(0x1040).text(u"").align().text(
           u"").stamp(WTimeStamp{}).raw(0)},
      {"definitions, names counted but missing", 12,
       Request().u32(0).u32(TREE_NO_ITERATION).u32(1).boolean(0).align().u32(3).align().text(
           u"CN")},
      {"close, trailing byte", 50, Request().u32(0).u32(handle).u32(3).raw(0)},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    // The buffer is ample, so the refusal comes from the request's form and not from a lack of
    // room.
    EXPECT_EQ(Send(c_, t.verb, t.q, 4096, &bytes), DS_ERR_INVALID);
  }
  // The iteration goes on from where its one answered portion left it:
  // the whole read gives every value once.
  std::vector<ValueRecord> stored;
  uint32_t attr = 0;
  ValueKey next;
  bool more = false;
  ASSERT_EQ(Schema(*store_).findByName(false, u"rbsContent", &attr), DS_OK);
  ASSERT_EQ(Values(*store_).list(role_, attr, {attr, 0, 0}, 1000, SIZE_MAX, &stored, &next, &more),
            DS_OK);
  uint32_t values = 0;
  // TREE_NO_ITERATION both starts and ends a read, so h alone cannot tell the two apart. first
  // lets the loop in once and is then cleared. This read opens its own iteration and leaves the
  // earlier handle alone.
  for (uint32_t h = TREE_NO_ITERATION, first = 1; first || h != TREE_NO_ITERATION; first = 0) {
    ASSERT_EQ(Send(c_, 3, read(first ? TREE_NO_ITERATION : h, 1), 200, &bytes), DS_OK);
    Reply r(bytes);
    h = r.u32();
    r.u32();
    // With no attribute in the reply there is no syntax, name or value count to read, so the walk
    // ends here.
    if (r.u32() == 0) break;
    r.u32();
    r.text(66);
    r.align();
    values += r.u32();
    if (h == TREE_NO_ITERATION) break;
  }
  EXPECT_EQ(values, stored.size());

  // The handle refused above still continues; closed, it is unknown.
  ASSERT_EQ(Send(c_, 3, read(handle, 1), 200, &bytes), DS_OK);
  uint32_t again = Reply(bytes).u32();
  ASSERT_NE(again, TREE_NO_ITERATION);
  EXPECT_EQ(TKCCloseIteration(c_, again, 3), DS_OK);
  EXPECT_EQ(Send(c_, 3, read(again, 1), 200, &bytes), DS_ERR_INVALID);
  // Closing when no iteration is open succeeds, so a caller may close without first checking how
  // its read ended.
  EXPECT_EQ(TKCCloseIteration(c_, TREE_NO_ITERATION, 3), DS_OK);
}

// What the server refuses before it reads anything: a session request sent
// raw, a context without a connection.
TEST_F(VerbTest, RequestsOutsideTheProtocolAreRefused) {
  // The bytes are well formed for verb 2, so each refusal below is due to the verb number or the
  // state of the context.
  Request q = Request().u32(2).u32(2).u32(0x4).u32(admin_);
  std::vector<char> bytes;
  EXPECT_EQ(Send(c_, 0x10001, q, 100, &bytes), DS_ERR_INVALID);
  EXPECT_EQ(Send(c_, 77, q, 100, &bytes), DS_ERR_INVALID);
  int32_t loose = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &loose), DS_OK);
  contexts_.push_back(loose);
  EXPECT_EQ(Send(loose, 2, q, 100, &bytes), DS_ERR_INVALID);
  // Connected but not authenticated.
  int32_t fresh = Connected();
  // A connected context gets as far as the authentication check and fails with that code, while
  // the context without a connection gets DS_ERR_INVALID.
  EXPECT_EQ(Send(fresh, 2, q, 100, &bytes), TKC_ERR_FAILED_AUTHENTICATION);
}

}  // namespace

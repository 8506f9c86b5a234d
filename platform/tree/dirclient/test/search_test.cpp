// Searches as the tools run them (a local context standing on the tree
// root or named base, one class filter) and the rights test of the merge
// tool, checked against the local server's store.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ring_fixture.h"
#include "tree/dslogin.h"
#include "tree/protocol.h"
#include "tree/unitext.h"
#include "treestore/tree_key.h"

namespace {

using treestore::Entries;
using treestore::EntryRecord;
using treestore::kEntryPresent;
using treestore::kOk;
using treestore::kPartitionExternal;
using treestore::Schema;
using ringtest::kOrg;
using ringtest::RingTest;
using treestore::TreeKey;
using treestore::kTreeIdAttribute;
using treestore::kTreeSecretAttribute;

// What a callback saw of one entry, with strings of its own so it can be compared after the search
// is over. Ordering is by ID alone, which lets is_sorted check the order of the answers.
struct Hit {
  uint32_t id = 0, flags = 0, replicaType = 0;
  std::u16string name, className;
  bool operator<(const Hit& o) const { return id < o.id; }
};

// The user pointer of all three callbacks. They only append, so a test that uses one object for a
// second search must reset it first or it counts the earlier hits as well.
struct Collected {
  std::vector<Hit> hits;
  std::vector<std::string> values;
  std::vector<std::u16string> servers;
  int stopAfter = 0;  // answer 7 after this many entries (0: never)
};

// The return value steers the search: 0 goes on, anything else ends it and comes back as the
// search's own result. A null name or class name leaves the Hit's string empty.
int OnEntry(int32_t, const TKCSearchResult* r, void* user) {
  auto* c = static_cast<Collected*>(user);
  Hit h;
  h.id = r->entryId;
  h.flags = r->infoFlags;
  h.replicaType = r->replicaType;
  if (r->name) h.name = Text(r->name);
  if (r->className) h.className = Text(r->className);
  c->hits.push_back(h);
  // The present hit is already counted here. With stopAfter 3 the first two entries answer 0 and
  // the third answers 7.
  return c->stopAfter && int(c->hits.size()) == c->stopAfter ? 7 : 0;
}
int OnValue(int32_t, const TKCSearchResult*, const TKCValueRecord* v, void* user) {
  // Built from pointer and length, not as a C string: a UTF-16 value has zero bytes in it and
  // would be cut at the first.
  static_cast<Collected*>(user)->values.emplace_back(static_cast<const char*>(v->value), v->length);
  return 0;
}
int OnServer(int32_t, const uint16_t* server, void* user) {
  static_cast<Collected*>(user)->servers.push_back(Text(server));
  return 0;
}

// Adds to the ring fixture the contexts and searches these tests share. Entries are put straight
// into a store, then looked for through the client, so that the store gives the expected answer
// and the client the one under test.
class SearchTest : public RingTest {
 protected:
  void TearDown() override {
    // The contexts are freed before the base class takes down the ring they were used on.
    for (int32_t c : contexts_) TKCFreeContext(c);
    RingTest::TearDown();
  }
  // As the tools make it: flags 6, base ".RING.", local, on the tree root.
  int32_t Local() {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
    // Noted as soon as it exists, so TearDown frees it even if a later step fails.
    contexts_.push_back(c);
    EXPECT_EQ(TKCSetContextFlags(c, 6, 0), DS_OK);
    EXPECT_EQ(TKCSetContextBaseDN(c, U(u".RING."), TypelessDotDelims), DS_OK);
    EXPECT_EQ(TKCSetContextLocal(c, 0, 0), DS_OK);
    // The base must be set by now, because names are resolved against it. This step also gives the
    // context an entry to stand on; a search from a context without one is refused, as Refusals
    // shows.
    EXPECT_EQ(TKCNameToID(c, TKC_NAMETOID_PLAIN, U(u"")), DS_OK);
    return c;
  }
  int32_t LoggedIn(const char16_t* who, const char* password) {
    int32_t c = Local();
    // TKCLogin takes no name: it logs in as the entry the context stands on, so resolving comes
    // first. Callers who then want another entry must place the context again.
    EXPECT_EQ(TKCResolveName(c, 0, U(who)), DS_OK);
    EXPECT_EQ(TKCLogin(c, password), DS_OK);
    return c;
  }
  // An entry of the class below O=org in A's store.
  uint32_t AddEntry(const char16_t* cls, const char16_t* rdn) {
    EntryRecord e;
    // The record needs the class's ID, so the name is looked up in the same store the entry goes
    // into.
    EXPECT_EQ(Schema(S(0)).findByName(true, cls, &e.classId), kOk);
    e.rdn = rdn;
    e.flags = kEntryPresent;
    EXPECT_EQ(Entries(S(0)).insertChild(Id(0, kOrg), &e), kOk);
    return e.id;
  }
  // Hands the same Collected to every callback. The request is a reference, so a test of a null
  // request has to call TKCSearchToCB itself.
  int Search(int32_t c, const TKCSearchRequest& r, uint32_t buffer, Collected* out,
             uint32_t flags = 0) {
    return TKCSearchToCB(c, flags, &r, buffer, OnEntry, OnValue, OnServer, out);
  }

  std::vector<int32_t> contexts_;
};

TEST_F(SearchTest, EachToolsSearchFindsWhatTheStoreHolds) {
  uint32_t lost = AddEntry(u"Unknown", u"CN=lost");
  std::set<uint32_t> servers = {Id(0, u"CN=A.O=org.T=RING"), Id(0, u"CN=B.O=org.T=RING"),
                                Id(0, u"CN=C.O=org.T=RING")};
  Drop();
  // An attribute list ends with a null, so this one names no attribute at all.
  const uint16_t* none[] = {nullptr};
  TKCSearchAttributes noValues{0, 0, none, 0};

  // The server search: every server object below the root, with its name.
  TKCSearchFilterItem serverClass{TKC_FILTER_CLASS, TKC_SYNTAX_STRING, U(u"YCP Server")};
  TKCSearchFilter byServer{0, &serverClass};
  TKCSearchRequest serverSearch{2, 2, TKC_SEARCH_READABLE, 0xFFFFFFFFu,
                                TREE_INFO_ENTRY_ID | TREE_INFO_NAME, TREE_READ_VALUES,
                                &noValues, &byServer};
  Collected found;
  ASSERT_EQ(Search(Local(), serverSearch, 4098, &found, 0x1002), DS_OK);
  std::set<uint32_t> ids;
  for (const Hit& h : found.hits) {
    ids.insert(h.id);
    std::u16string dn;
    // Each name is checked against the one the store builds for the same ID, so an answer that
    // pairs an ID with another entry's name fails.
    EXPECT_EQ(Entries(S(0)).distinguishedName(h.id, &dn), kOk);
    EXPECT_EQ(h.name, dn);
  }
  Drop();
  EXPECT_EQ(ids, servers);
  // The context is local, so A alone answers although the ring has three servers.
  EXPECT_EQ(found.servers, std::vector<std::u16string>{u"CN=A.O=org.T=RING"});

  // The unknown-leaf search: by class name, with the replica type (master here).
  TKCSearchFilterItem unknownClass{TKC_FILTER_CLASS, TKC_SYNTAX_CLASS_NAME, U(u"UNKNOWN")};
  TKCSearchFilter byUnknown{0, &unknownClass};
  TKCSearchRequest leafSearch{2, 2, TKC_SEARCH_SUBTREE, 0xFFFFFFFFu,
                              TREE_INFO_ENTRY_ID | TREE_INFO_REPLICA_TYPE, TREE_READ_VALUES,
                              nullptr, &byUnknown};
  // Without the reset the server search's hits would still be there and the size could not be 1.
  found = Collected{};
  ASSERT_EQ(Search(Local(), leafSearch, 4098, &found), DS_OK);
  ASSERT_EQ(found.hits.size(), 1u);
  EXPECT_EQ(found.hits[0].id, lost);
  EXPECT_EQ(found.hits[0].replicaType, 0u);

  // A search for values: the base and below, one attribute; superclasses count.
  AddDescription(0, u"on the organisation");
  Drop();
  // Reading values needs an identity: without one the search fails with
  // TKC_ERR_FAILED_AUTHENTICATION, as the last case in Refusals shows.
  int32_t admin = LoggedIn(u"admin.org", "ring-Secret");
  ASSERT_EQ(TKCNameToID(admin, TKC_NAMETOID_PLAIN, U(u"org")), DS_OK);
  const uint16_t* description[] = {U(u"Description"), nullptr};
  TKCSearchAttributes withValues{0, 0, description, 0};
  TKCSearchFilterItem topClass{TKC_FILTER_CLASS, TKC_SYNTAX_STRING, U(u"Top")};
  TKCSearchFilter byTop{0, &topClass};
  TKCSearchRequest valueSearch{2, 0, TKC_SEARCH_BASE | TKC_SEARCH_SUBTREE, 0xFFFFFFFFu,
                               TREE_INFO_ENTRY_ID | TREE_INFO_NAME, TREE_READ_VALUES,
                               &withValues, &byTop};
  found = Collected{};
  ASSERT_EQ(Search(admin, valueSearch, 0xFFFF, &found), DS_OK);
  // The value's length counts the terminating null: 19 characters and the null make 20 UTF-16
  // units, 40 bytes.
  EXPECT_EQ(found.values, std::vector<std::string>{std::string(
                              reinterpret_cast<const char*>(u"on the organisation"), 40)});
  // O=org and every present entry below it, in ID order.
  std::vector<uint32_t> expected, got;
  uint32_t org = Id(0, kOrg);
  Entries entries(S(0));
  EntryRecord e;
  // Walks the whole store to work out the answer without the search. The walk yields ascending IDs
  // and the lists are compared as vectors, so the order of the hits is tested too.
  for (int st = entries.firstEntry(&e); st == kOk; st = entries.nextEntry(e.id, &e)) {
    std::vector<uint32_t> up;
    ASSERT_EQ(entries.ancestors(e.id, &up), kOk);
    // The base is matched by its own ID, the rest by having it among their ancestors. Entries that
    // are not marked present are left out.
    if ((e.flags & kEntryPresent) && (e.id == org || std::count(up.begin(), up.end(), org)))
      expected.push_back(e.id);
  }
  Drop();
  for (const Hit& h : found.hits) got.push_back(h.id);
  EXPECT_EQ(got, expected);
  // Asked separately so that agreement between the two lists can't hide the absence of the added
  // entry from both.
  EXPECT_EQ(std::count(got.begin(), got.end(), lost), 1);
}

TEST_F(SearchTest, PortionsAndLimitsGiveTheSameEntries) {
  // With neither filter nor attributes, every entry in scope matches and no values are asked for.
  const TKCSearchRequest all{2, 0, TKC_SEARCH_BASE | TKC_SEARCH_SUBTREE, 0xFFFFFFFFu,
                             TREE_INFO_ENTRY_ID | TREE_INFO_NAME, TREE_READ_VALUES, nullptr,
                             nullptr};
  int32_t c = Local();
  Collected whole;
  ASSERT_EQ(Search(c, all, 1 << 20, &whole), DS_OK);
  // The limit of 2 and the stop after 3 below only prove something if there are more entries than
  // that.
  ASSERT_GT(whole.hits.size(), 3u);
  EXPECT_TRUE(std::is_sorted(whole.hits.begin(), whole.hits.end()));
  // A buffer that takes a few entries at a time: the server answers in
  // several portions.
  Collected small;
  // Clears what the first search and the context's setup logged, so the count below belongs to the
  // 256-byte search alone.
  ASSERT_EQ(TreeServerClearLog(servers_[0]), DS_OK);
  ASSERT_EQ(Search(c, all, 256, &small), DS_OK);
  TreeServerLogItem log[64];
  uint32_t requests = 0;
  ASSERT_EQ(TreeServerGetLog(servers_[0], 0, 64, log, &requests), DS_OK);
  EXPECT_GT(requests, 2u);
  ASSERT_EQ(small.hits.size(), whole.hits.size());
  for (size_t i = 0; i < whole.hits.size(); ++i) EXPECT_EQ(small.hits[i].id, whole.hits[i].id);
  // Eight bytes can't take even one entry, and the search must say so and not go on asking for
  // portions that never fill.
  EXPECT_EQ(Search(c, all, 8, &small), DS_ERR_BUFFER_TOO_SMALL);

  TKCSearchRequest two = all;
  // Reaching the limit is a success, not an error, and keeps the first entries in ID order: the
  // second hit is the second of the whole list.
  two.limit = 2;
  Collected limited;
  ASSERT_EQ(Search(c, two, 256, &limited), DS_OK);
  ASSERT_EQ(limited.hits.size(), 2u);
  EXPECT_EQ(limited.hits[1].id, whole.hits[1].id);

  // The caller's answer ends the search.
  Collected stopped;
  stopped.stopAfter = 3;
  // The callback's 7 comes back unchanged, and no entry is delivered after it, even if its portion
  // held more.
  EXPECT_EQ(Search(c, all, 256, &stopped), 7);
  EXPECT_EQ(stopped.hits.size(), 3u);
}

TEST_F(SearchTest, TheScopeChoosesBaseReferencesAndReplicas) {
  // An external reference below O=org: held here, but in no replica.
  EntryRecord ref;
  ref.rdn = u"CN=elsewhere";
  ref.flags = kEntryPresent;
  ref.partition = kPartitionExternal;
  ASSERT_EQ(Entries(S(0)).insertChild(Id(0, kOrg), &ref), kOk);
  // The IDs are taken while the store is at hand; the cases then need only the client.
  uint32_t org = Id(0, kOrg), admin = Id(0, u"CN=admin.O=org.T=RING");
  Drop();
  // The columns stand for O=org itself, the external reference and the administrator. BASE decides
  // the first alone. SUBTREE brings in the reference and READABLE leaves it out; with both set it
  // is found, so READABLE doesn't narrow SUBTREE.
  struct Case {
    uint32_t scope;
    bool base, reference, below;
  } cases[] = {
      {TKC_SEARCH_BASE, true, false, false},
      {TKC_SEARCH_SUBTREE, false, true, true},
      {TKC_SEARCH_READABLE, false, false, true},
      {TKC_SEARCH_BASE | TKC_SEARCH_READABLE, true, false, true},
      {TKC_SEARCH_SUBTREE | TKC_SEARCH_READABLE, false, true, true},
  };
  // One context serves all the cases, so a search must leave it standing on O=org.
  int32_t c = Local();
  ASSERT_EQ(TKCNameToID(c, TKC_NAMETOID_PLAIN, U(u"org")), DS_OK);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.scope);
    TKCSearchRequest r{2, 0, k.scope, 0xFFFFFFFFu, TREE_INFO_ENTRY_ID, TREE_READ_VALUES,
                       nullptr, nullptr};
    Collected found;
    ASSERT_EQ(Search(c, r, 4098, &found), DS_OK);
    std::set<uint32_t> ids;
    for (const Hit& h : found.hits) ids.insert(h.id);
    EXPECT_EQ(ids.count(org), k.base ? 1u : 0u);
    EXPECT_EQ(ids.count(ref.id), k.reference ? 1u : 0u);
    EXPECT_EQ(ids.count(admin), k.below ? 1u : 0u);
  }
}

TEST_F(SearchTest, Refusals) {
  const TKCSearchFilterItem good{TKC_FILTER_CLASS, TKC_SYNTAX_STRING, U(u"User")};
  const TKCSearchFilterItem badKind{18, TKC_SYNTAX_STRING, U(u"User")};
  const TKCSearchFilterItem badSyntax{TKC_FILTER_CLASS, 9, U(u"User")};
  const TKCSearchFilterItem noValue{TKC_FILTER_CLASS, TKC_SYNTAX_STRING, nullptr};
  // Well formed, but the schema has no such class. That is answered with DS_ERR_NO_SUCH_ENTRY,
  // neither with an empty result nor with the DS_ERR_BAD_ARGUMENT the malformed items get.
  const TKCSearchFilterItem nothing{TKC_FILTER_CLASS, TKC_SYNTAX_STRING, U(u"No Such Class")};
  // The cases pick these by index, so the order matters: 0 is valid, 1 has a bad operation, 2 a
  // bad kind, 3 a bad syntax, 4 no value, 5 no item and 6 the class nobody has.
  const TKCSearchFilter filters[] = {{0, &good},     {1, &good},    {0, &badKind},
                                     {0, &badSyntax}, {0, &noValue}, {0, nullptr},
                                     {0, &nothing}};
  const uint16_t* unknownAttr[] = {U(u"No Such Attribute"), nullptr};
  const uint16_t* description[] = {U(u"Description"), nullptr};
  const TKCSearchAttributes unknownValues{0, 0, unknownAttr, 0};
  const TKCSearchAttributes values{0, 0, description, 0};
  // A request that is accepted as it stands, which the first case proves. Each other case spoils
  // one thing in a copy, so its error can only come from that change.
  const TKCSearchRequest base{2, 0, TKC_SEARCH_SUBTREE, 0xFFFFFFFFu, TREE_INFO_ENTRY_ID,
                              TREE_READ_VALUES, nullptr, &filters[0]};
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so whatever a case may need
    // comes in as a parameter.
    void (*change)(TKCSearchRequest*, uint32_t* flags, const TKCSearchFilter* filters,
                   const TKCSearchAttributes* unknownValues, const TKCSearchAttributes* values);
    int result;
  } cases[] = {
      {"as given", [](TKCSearchRequest*, uint32_t*, const TKCSearchFilter*,
                      const TKCSearchAttributes*, const TKCSearchAttributes*) {}, DS_OK},
      {"version 1", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter*,
                       const TKCSearchAttributes*, const TKCSearchAttributes*) { r->version = 1; },
       DS_ERR_BAD_ARGUMENT},
      {"no scope", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter*,
                      const TKCSearchAttributes*, const TKCSearchAttributes*) { r->scope = 0; },
       DS_ERR_BAD_ARGUMENT},
      {"unknown scope bit", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter*,
                               const TKCSearchAttributes*,
                               const TKCSearchAttributes*) { r->scope |= 0x10; },
       DS_ERR_BAD_ARGUMENT},
      {"unknown information bit", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter*,
                                     const TKCSearchAttributes*,
                                     const TKCSearchAttributes*) { r->infoFlags |= 0x1; },
       DS_ERR_BAD_ARGUMENT},
      {"value details", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter*,
                           const TKCSearchAttributes*,
                           const TKCSearchAttributes*) { r->valueInfo = TREE_READ_VALUE_INFO; },
       DS_ERR_BAD_ARGUMENT},
      {"no limit left", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter*,
                           const TKCSearchAttributes*, const TKCSearchAttributes*) { r->limit = 0; },
       DS_ERR_BAD_ARGUMENT},
      {"unknown search flag", [](TKCSearchRequest*, uint32_t* f, const TKCSearchFilter*,
                                 const TKCSearchAttributes*,
                                 const TKCSearchAttributes*) { *f = 0x4; },
       DS_ERR_BAD_ARGUMENT},
      {"filter operation 1", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter* f,
                                const TKCSearchAttributes*,
                                const TKCSearchAttributes*) { r->filter = &f[1]; },
       DS_ERR_BAD_ARGUMENT},
      {"filter kind 18", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter* f,
                            const TKCSearchAttributes*,
                            const TKCSearchAttributes*) { r->filter = &f[2]; },
       DS_ERR_BAD_ARGUMENT},
      {"filter syntax 9", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter* f,
                             const TKCSearchAttributes*,
                             const TKCSearchAttributes*) { r->filter = &f[3]; },
       DS_ERR_BAD_ARGUMENT},
      {"filter without a value", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter* f,
                                    const TKCSearchAttributes*,
                                    const TKCSearchAttributes*) { r->filter = &f[4]; },
       DS_ERR_BAD_ARGUMENT},
      {"filter without an item", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter* f,
                                    const TKCSearchAttributes*,
                                    const TKCSearchAttributes*) { r->filter = &f[5]; },
       DS_ERR_BAD_ARGUMENT},
      {"a class nobody has", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter* f,
                                const TKCSearchAttributes*,
                                const TKCSearchAttributes*) { r->filter = &f[6]; },
       DS_ERR_NO_SUCH_ENTRY},
      {"values without an identity", [](TKCSearchRequest* r, uint32_t*, const TKCSearchFilter*,
                                        const TKCSearchAttributes*,
                                        const TKCSearchAttributes* v) { r->attributes = v; },
       TKC_ERR_FAILED_AUTHENTICATION},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TKCSearchRequest r = base;
    uint32_t flags = 0;
    k.change(&r, &flags, filters, &unknownValues, &values);
    Collected found;
    EXPECT_EQ(Search(Local(), r, 4098, &found, flags), k.result);
    // A refusal must come before the first entry is delivered, not halfway through the answer.
    if (k.result != DS_OK) EXPECT_TRUE(found.hits.empty());
  }

  // An attribute the schema lacks, asked with an identity; nothing resolved.
  TKCSearchRequest r = base;
  r.attributes = &unknownValues;
  Collected found;
  // Logged in, so that the missing attribute is what gets reported and not the missing identity.
  EXPECT_EQ(Search(LoggedIn(u"user.org", "ring-User"), r, 4098, &found),
            TKC_ERR_NO_SUCH_ATTRIBUTE);
  // Made by hand because Local would give it an entry to stand on.
  int32_t unplaced = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &unplaced), DS_OK);
  contexts_.push_back(unplaced);
  EXPECT_EQ(Search(unplaced, base, 4098, &found), DS_ERR_INVALID);
  // The same unplaced context now gives DS_ERR_BAD_ARGUMENT, so the request is checked before the
  // context's position.
  EXPECT_EQ(TKCSearchToCB(unplaced, 0, nullptr, 4098, OnEntry, nullptr, nullptr, &found),
            DS_ERR_BAD_ARGUMENT);
}

TEST_F(SearchTest, EffectivePrivilegesFollowWhoAsksOnWhat) {
  // Each mask contains the next: 0x2F is 0xF with 0x20 added, and 0xF is 0x3 with 0xC added.
  constexpr uint32_t kAll = 0x2F, kOwn = 0xF, kRead = 0x3;
  int32_t server = Local();
  ASSERT_EQ(DDSLoginAsServer(server), DS_OK);
  int32_t admin = LoggedIn(u"admin.org", "ring-Secret");
  int32_t user = LoggedIn(u"user.org", "ring-User");
  // Being the public identity and having none are different things: the first is answered with
  // DS_OK and no rights, the second is refused.
  int32_t anonymous = Local();
  ASSERT_EQ(TKCLoginAsPublic(anonymous), DS_OK);
  int32_t unauthenticated = Local();
  struct Case {
    const char* what;
    int32_t context;
    const char16_t* entry;  // relative to ".RING."
    const char16_t* attribute;
    int result;
    uint32_t rights;
  } cases[] = {
      {"the server on the root", server, u"", u"Description", DS_OK, kAll},
      {"the administrator on the root", admin, u"", u"Description", DS_OK, kAll},
      {"a user on the root", user, u"", u"Description", DS_OK, kRead},
      {"a user on himself", user, u"user.org", u"Description", DS_OK, kOwn},
      {"a user on his password hash", user, u"user.org", u"Password Hash", DS_OK, 0},
      {"the public identity", anonymous, u"", u"Description", DS_OK, 0},
      {"no identity", unauthenticated, u"", u"Description", TKC_ERR_FAILED_AUTHENTICATION, 0},
      {"an attribute the schema lacks", admin, u"", u"No Such Attribute",
       TKC_ERR_NO_SUCH_ATTRIBUTE, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Rights are asked on the entry the context stands on, and the contexts are shared between
    // cases, so each case places its own first.
    ASSERT_EQ(TKCNameToID(k.context, TKC_NAMETOID_PLAIN, U(k.entry)), DS_OK);
    // A value no case expects: where the answer is 0, it shows that the call really wrote it.
    uint32_t rights = 0xDEAD;
    EXPECT_EQ(TKCGetEffectivePrivileges(k.context, U(k.attribute), &rights), k.result);
    if (k.result == DS_OK) EXPECT_EQ(rights, k.rights);
  }
  // What the rights say the server does: a plain user writes only himself.
  ASSERT_EQ(TKCNameToID(user, TKC_NAMETOID_PLAIN, U(u"admin.org")), DS_OK);
  // The user now stands on the administrator's entry, where the write is turned down; the
  // administrator's write to the user's entry goes through.
  EXPECT_EQ(Overwrite(user, "not his"), TKC_ERR_NO_ACCESS);
  ASSERT_EQ(TKCNameToID(admin, TKC_NAMETOID_PLAIN, U(u"user.org")), DS_OK);
  EXPECT_EQ(Overwrite(admin, "the administrator's"), DS_OK);
  EXPECT_EQ(TKCGetEffectivePrivileges(admin, nullptr, nullptr), DS_ERR_BAD_ARGUMENT);
}

// The tree's key on the root is for no client: no read, search, rights or
// write reaches it, not even the server's own or the administrator's, as
// with a password hash. (The root holds it: the store says so.)
TEST_F(SearchTest, TheTreesKeyIsForNoClient) {
  TreeKey key;
  // Read straight from the store before the attempts, to compare with afterwards.
  ASSERT_EQ(ReadTreeKey(S(0), Id(0, u"T=RING"), &key), kOk);
  int32_t server = Local();
  ASSERT_EQ(DDSLoginAsServer(server), DS_OK);
  int32_t admin = LoggedIn(u"admin.org", "ring-Secret");
  // The two identities that had full rights on the root in the test above. The lower-case name
  // makes sure that another spelling gets no further.
  for (int32_t c : {server, admin})
    for (const char16_t* name : {kTreeIdAttribute, kTreeSecretAttribute, u"tree secret"}) {
      SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
      ASSERT_EQ(TKCNameToID(c, TKC_NAMETOID_PLAIN, U(u"")), DS_OK);
      alignas(8) char buffer[256];
      TKCReadRequest read{U(name), 0, 0};
      uint32_t count = 0;
      EXPECT_EQ(TKCReadToBuffer(c, &read, TKC_READ_VALUES, sizeof buffer, sizeof buffer, buffer,
                                &count),
                TKC_ERR_NO_ACCESS);
      const uint16_t* names[] = {U(name), nullptr};
      const TKCSearchAttributes attributes{0, 0, names, 0};
      const TKCSearchRequest request{2, 0, TKC_SEARCH_BASE, 0xFFFFFFFFu, TREE_INFO_ENTRY_ID,
                                     TREE_READ_VALUES, &attributes, nullptr};
      Collected found;
      // Naming the attribute fails the whole search; the entry is not returned with the value
      // quietly left out.
      EXPECT_EQ(Search(c, request, 4096, &found), TKC_ERR_NO_ACCESS);
      EXPECT_TRUE(found.values.empty());
      uint32_t rights = 0xDEAD;
      // The question itself is allowed: the attribute is known, so the answer is DS_OK with no
      // rights, unlike a name the schema lacks.
      EXPECT_EQ(TKCGetEffectivePrivileges(c, U(name), &rights), DS_OK);
      EXPECT_EQ(rights, 0u);
      TKCValueRecord change{};
      change.operation = TKC_MODIFY_OVERWRITE;
      change.syntax = TKC_SYNTAX_OCTET_STRING;
      change.attribute = U(name);
      // Matches the 16 characters of the value, so the write is turned down for want of access and
      // not for a bad length.
      change.length = 16;
      change.value = "0123456789abcdef";
      EXPECT_EQ(TKCModifyEntry(c, 1, &change), TKC_ERR_NO_ACCESS);
    }
  // The refusals alone don't show that nothing was written; the key read again from the store
  // does.
  TreeKey after;
  ASSERT_EQ(ReadTreeKey(S(0), Id(0, u"T=RING"), &after), kOk);
  EXPECT_EQ(after.id, key.id);
  EXPECT_EQ(after.secret, key.secret);
}

}  // namespace

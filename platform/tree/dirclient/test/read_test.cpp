// Reading attribute values in batches with a continuation, and the reads
// the client refuses.
#include <cstring>

#include "fixture.h"
#include "treestore/seed.h"

namespace {

constexpr char16_t kAdminRole[] = u"CN=Tulvane Administrator.CN=Tulvane Roles.O=org";

struct Read {
  int rc = 0;
  uint32_t count = 0;
  std::vector<TKCReadItem> items;
};

// Copies the item records out on DS_OK only, but each item's value still points into the caller's
// buffer. The result therefore has to be used before the next read into the same buffer. The batch
// argument is the limit for one read and may be smaller than size, the room the buffer really has.
Read ReadOnce(int32_t c, TKCReadRequest* r, uint32_t batch, void* buffer, uint32_t size) {
  Read out;
  out.rc = TKCReadToBuffer(c, r, TKC_READ_VALUES, batch, size, buffer, &out.count);
  for (uint32_t i = 0; out.rc == DS_OK && i < out.count; ++i) {
    TKCReadItem item;
    std::memcpy(&item, static_cast<char*>(buffer) + i * sizeof item, sizeof item);
    out.items.push_back(item);
  }
  return out;
}

TEST_F(DirTest, ReadContinuesAcrossBatchesAndCanStartOver) {
  int32_t c = LoggedIn(u"admin.org", kAdminPassword);
  ASSERT_GE(c, 0);
  ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(kAdminRole)), DS_OK);
  ASSERT_EQ(TKCAuthenticateConnection(c), DS_OK);

  // The test reads structures holding pointers straight out of these bytes, so the array is
  // aligned for them.
  alignas(8) char buffer[2048];
  // The same request object goes into every pass of the loop below. It carries the position from
  // one call to the next, so making it anew inside the loop would read the first batch again and
  // again.
  TKCReadRequest request{U(u"rbsContent"), 0, 0};
  std::vector<std::u16string> tasks;
  int calls = 0;
  for (;; ++calls) {
    // 300 bytes hold only a few typed names, so the read takes several calls.
    Read r = ReadOnce(c, &request, 300, buffer, sizeof buffer);
    ASSERT_EQ(r.rc, DS_OK);
    // An empty batch with DS_OK marks the end of the values. The break skips the increment, so
    // calls counts only the batches that held something, and a result above 2 means at least three
    // of them.
    if (r.count == 0) break;
    for (const TKCReadItem& item : r.items) {
      ASSERT_EQ(item.syntax, uint32_t(TKC_SYNTAX_TYPED_NAME));
      auto* name = static_cast<const TKCTYPEDNAME*>(item.value);
      // Values lie inside the caller's buffer.
      ASSERT_GE(static_cast<const char*>(item.value), buffer);
      // The bound is the 300 bytes asked for, not the 2048 of the array, so a name placed past the
      // batch limit fails here.
      ASSERT_LT(reinterpret_cast<const char*>(name->objectName), buffer + 300);
      // The name is kept as a string of its own, because the next pass overwrites the buffer.
      tasks.push_back(Text(name->objectName));
    }
  }
  EXPECT_GT(calls, 2);
  std::vector<std::u16string> expected;
  for (const char16_t* task : treestore::kRoleTasks)
    expected.push_back(u"CN=" + std::u16string(task) + u".CN=Tulvane Roles.O=org");
  // Comparing whole vectors also catches a value lost, repeated or out of order where two batches
  // meet.
  EXPECT_EQ(tasks, expected);

  // The client keeps nothing: a new request starts at the first value again.
  TKCReadRequest again{U(u"rbsContent"), 0, 0};
  Read first = ReadOnce(c, &again, 2048, buffer, sizeof buffer);
  ASSERT_EQ(first.rc, DS_OK);
  ASSERT_EQ(first.count, uint32_t(std::size(treestore::kRoleTasks)));
  EXPECT_EQ(Text(static_cast<const TKCTYPEDNAME*>(first.items[0].value)->objectName), expected[0]);
}

TEST_F(DirTest, ReadDeliversTypedNamesWithTheirNumbersAndPlainNames) {
  int32_t c = LoggedIn(u"admin.org", kAdminPassword);
  ASSERT_GE(c, 0);
  alignas(8) char buffer[2048];
  // Level and interval are compared for typed names only; the zeros in the other rows are fillers.
  struct Expect {
    std::u16string entry, attribute;
    uint32_t syntax, level, interval;
    std::u16string value;
  } cases[] = {
      {kAdminRole, u"rbsMember", TKC_SYNTAX_TYPED_NAME, 0, 1, u"CN=admin.O=org"},
      {kAdminRole, u"rbsTrusteeOf", TKC_SYNTAX_TYPED_NAME, 1, 1, u"O=org"},
      {u"user.org", u"Group Membership", TKC_SYNTAX_DIST_NAME, 0, 0, u"CN=Tulvane Operators.O=org"},
      {u"admin.org", u"CN", TKC_SYNTAX_STRING, 0, 0, u"admin"},
      {u"org", u"entryFlags", TKC_SYNTAX_STRING, 0, 0, u"4"},
      {u"admin.org", u"entryFlags", TKC_SYNTAX_STRING, 0, 0, u"0"},
  };
  for (const Expect& e : cases) {
    SCOPED_TRACE(std::string(e.attribute.begin(), e.attribute.end()));
    // One context serves all rows, and each resolve moves it to that row's entry before the read.
    ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(e.entry)), DS_OK);
    TKCReadRequest request{U(e.attribute), 0, 0};
    Read r = ReadOnce(c, &request, sizeof buffer, buffer, sizeof buffer);
    ASSERT_EQ(r.rc, DS_OK);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.items[0].syntax, e.syntax);
    if (e.syntax == TKC_SYNTAX_TYPED_NAME) {
      auto* t = static_cast<const TKCTYPEDNAME*>(r.items[0].value);
      EXPECT_EQ(t->level, e.level);
      EXPECT_EQ(t->interval, e.interval);
      EXPECT_EQ(Text(t->objectName), e.value);
    } else {
      EXPECT_EQ(Text(static_cast<const uint16_t*>(r.items[0].value)), e.value);
      // The length is in bytes and includes the terminator: "admin" has 5 characters, so (5 + 1) *
      // 2 = 12.
      EXPECT_EQ(r.items[0].length, (e.value.size() + 1) * 2);
    }
  }
}

TEST_F(DirTest, ReadRefusals) {
  int32_t admin = LoggedIn(u"admin.org", kAdminPassword);
  ASSERT_GE(admin, 0);
  int32_t anonymous = Connected();
  ASSERT_EQ(TKCLoginAsPublic(anonymous), DS_OK);
  // This context is connected but never logged in. Resolving a name still works for it below, so
  // the refusal comes from the read itself.
  int32_t unauthenticated = Connected();
  int32_t unresolved = Connected();
  for (int32_t c : {anonymous, unauthenticated})
    ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u"admin.org")), DS_OK);

  alignas(8) char buffer[256];
  struct Case {
    const char* what;
    int32_t context;
    std::u16string attribute;
    uint32_t size;
    int rc;
  } cases[] = {
      {"no value", admin, u"Description", 256, TKC_ERR_NO_SUCH_ATTRIBUTE},
      {"attribute the schema lacks", admin, u"noSuchAttribute", 256, TKC_ERR_NO_SUCH_ATTRIBUTE},
      {"password hash", admin, u"Password Hash", 256, TKC_ERR_NO_ACCESS},
      {"public identity", anonymous, u"CN", 256, TKC_ERR_NO_ACCESS},
      {"connection not authenticated", unauthenticated, u"CN", 256, TKC_ERR_FAILED_AUTHENTICATION},
      {"nothing resolved", unresolved, u"CN", 256, DS_ERR_INVALID},
      {"one value does not fit", admin, u"CN", 40, DS_ERR_BUFFER_TOO_SMALL},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    TKCReadRequest request{U(t.attribute), 0, 0};
    // Starts at a value no case expects, so the zero checked below must have been written by the
    // refused call.
    uint32_t count = 99;
    EXPECT_EQ(TKCReadToBuffer(t.context, &request, TKC_READ_VALUES, t.size, t.size, buffer, &count),
              t.rc);
    EXPECT_EQ(count, 0u);
  }
}

TEST_F(DirTest, ReadToCallbackStopsAtTheCallersAnswer) {
  int32_t c = LoggedIn(u"admin.org", kAdminPassword);
  ASSERT_GE(c, 0);
  ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(kAdminRole)), DS_OK);
  // A null pointer ends the list. Description has no value on this entry, and the read is expected
  // to pass over it and deliver rbsContent.
  const uint16_t* names[] = {U(u"Description"), U(u"rbsContent"), nullptr};
  TKCReadCBRequest request{0, names, 0, 0};
  struct Seen {
    int values = 0;
    std::u16string firstName;
  } seen;
  // The lambda captures nothing and reaches its counters through the user pointer.
  auto stopAtThird = [](int32_t, const TKCValueRecord* v, void* user) {
    auto* s = static_cast<Seen*>(user);
    // The increment happens after the comparison, so the first call sees 0 and stores the name.
    // The third call leaves values at 3 and answers -5977, which ends the read and comes back as
    // its result.
    if (s->values++ == 0)
      s->firstName = Text(static_cast<const TKCTYPEDNAME*>(v->value)->objectName);
    return s->values == 3 ? -5977 : 0;
  };
  // A small reply buffer: the values come in several batches.
  EXPECT_EQ(TKCReadToCB(c, &request, TKC_READ_VALUES, 100, stopAtThird, &seen), -5977);
  EXPECT_EQ(seen.values, 3);
  EXPECT_EQ(seen.firstName, u"CN=Basic Repair.CN=Tulvane Roles.O=org");

  // With no other attribute in the list to deliver, the missing value becomes the error of the
  // whole read.
  const uint16_t* none[] = {U(u"Description"), nullptr};
  TKCReadCBRequest absent{0, none, 0, 0};
  EXPECT_EQ(TKCReadToCB(c, &absent, TKC_READ_VALUES, 4096, stopAtThird, &seen),
            TKC_ERR_NO_SUCH_ATTRIBUTE);
}

}  // namespace

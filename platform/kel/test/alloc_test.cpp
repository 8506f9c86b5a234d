// The library's operations with allocations failing, one at a time: an
// object made before the failure ends with the operation (none is left
// alive), and LeakSanitizer finds nothing lost.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <thread>

#include "failing_alloc.h"
#include "kel/debug.h"
#include "kel/kel.h"

namespace {

const char kXml[] =
    "<order id=\"7\"><item>first value</item><?render inline?><!--a remark-->"
    "<group><item>second value</item></group></order>";

KelBinary Bytes(const std::string& text) {
  KelBinary b(KelGetObject(0x40001, 0));
  b.write(reinterpret_cast<signed char*>(const_cast<char*>(text.data())), 0,
          static_cast<int>(text.size()));
  b.close();
  return b;
}

TEST(KelAlloc, NothingOutlivesAFailedOperation) {
  // Read by the operations below, never changed by them.
  KelXMLParser parser(KelGetObject(0x40035, 0));
  KelBinary xml = Bytes(kXml);
  KelDOMDocument doc = parser.buildObjects(xml);
  ASSERT_TRUE(doc != nullptr);
  KelDOMElement tree = doc.getDocumentElement();
  ASSERT_TRUE(tree != nullptr);

  struct Row {
    const char* name;
    std::function<void()> call;
  };
  const Row rows[] = {
      // Every class the factory makes itself; a named element class and the
      // plain element are named on the way.
      {"factory", [] {
         for (int id : {0x4002C, 0x400DC, 0x400DD, 0x4001F, 0x40009, 0x4000C, 0x4000D, 0x400E4,
                        0x40006, 0x40001, 0x40039, 0x4006C, 0x40036, 0x40035, 0x4011F, 0x40019,
                        0x40010, 0x40023}) {
           KelGetObject(id, 0);
         }
       }},
      {"child by name",
       [] { KelDOMElement(KelGetObject(0x40010, 0)).set(KelString("a.rather.long.child.name")); }},
      {"child by tag", [] { KelDOMElement(KelGetObject(0x40010, 0)).set(0x400E4); }},
      {"typed value", [] {
         KelDOMElement e(KelGetObject(0x40010, 0));
         e.set(KelString("count"), 42);
         e.set(0x400E4, KelString("a value longer than a short string"));
       }},
      {"own text", [] {
         KelDOMElement(KelGetObject(0x40010, 0)).setString(KelString("a text longer than short"));
       }},
      {"document nodes", [&] {  // made by the document, attached nowhere
         doc.createElement(KelString("a.rather.long.element.name"));
         doc.createTextNode(KelString("a text longer than short"));
       }},
      {"deep copy", [&] { tree.cloneNode(1); }},
      {"child list", [&] { tree.getChildNodes(); }},
      {"elements by name", [&] { tree.getElementsByTagName(KelString("item")); }},
      {"parse", [&] { parser.buildObjects(xml); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto call = [&] {
      try {
        r.call();
      } catch (const std::bad_alloc&) {
        // The library lets a failed allocation out; what it made is gone.
      }
    };
    call();  // what a thread makes once and keeps (its state) is made here
    long before = KelDebugLiveObjects();
    uint64_t failures = tvtest::ForEachAllocationFailure(call, [] {});
    EXPECT_GT(failures, 0u);
    EXPECT_EQ(KelDebugLiveObjects(), before);
  }
}

// A tree ends by queueing its children's deletions; on a new thread the queue
// has no room yet, and making room can fail while the tree is being deleted.
TEST(KelAlloc, ATreeEndsWhenQueueingItsChildrenFails) {
  long before = KelDebugLiveObjects();
  for (uint64_t n = 0;; ++n) {
    bool failed = false;
    std::thread([&] {
      KelDOMElement root(KelGetObject(0x40010, 0));
      root.set(KelString("first"));
      root.set(KelString("second"));
      tvtest::FailAllocation(n);
      root = KelDOMElement();  // its last share: the tree ends here
      failed = tvtest::StopFailingAllocations();
    }).join();
    if (!failed) {
      EXPECT_GT(n, 0u);
      break;
    }
  }
  EXPECT_EQ(KelDebugLiveObjects(), before);
}

}  // namespace

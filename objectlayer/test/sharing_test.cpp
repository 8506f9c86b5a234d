// Wrappers share one library object: copies, assignment, release, emptiness.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "kel/debug.h"
#include "kel/kel.h"
#include "kelobj/utf8.h"

namespace {

// Each sharing test stores KelDebugLiveObjects() in before, makes, copies and ends wrappers, and
// requires the count to come back to that number, so a leaked object shows up as a difference.
// Wrappers mostly sit in an inner block, because the last count has to be read after their
// destructors have run. Counts are compared relative to before, so objects that already exist do
// not matter, but nothing else may make or end objects meanwhile. The later tests use empty
// wrappers, class IDs, name tags and the factory.
KelDOMElement NewElement() { return KelDOMElement(KelGetObject(0x40010, 0)); }

TEST(Sharing, CopiesAssignmentsAndDestructionLeaveNoLiveObject) {
  long before = KelDebugLiveObjects();
  {
    KelDOMElement a = NewElement();
    ASSERT_TRUE(a != nullptr);
    EXPECT_EQ(KelDebugLiveObjects(), before + 1);
    KelDOMElement b(a);        // copy
    KelDOMElement c;           // placeholder
    c = b;                     // assignment
    KelObject o(c);            // root copy
    KelDOMElement d(o);        // converting constructor
    // newBridge() puts a wrapper on the heap that no scope ends. Without the freeBridge() below,
    // its share would keep the object alive and the last count would be one too high.
    KelDOMElement* heap = d.newBridge();
    EXPECT_EQ(KelDebugLiveObjects(), before + 1);  // still the one object
    b.setNodeName(KelString("renamed"));
    EXPECT_TRUE(a.getNodeName().equals(KelString("renamed")));  // seen through a
    heap->freeBridge();
    // Only a lets go here. b, c, o and d still hold the object, so it ends with the block.
    a = KelDOMElement();  // assigning an empty wrapper empties the target
    EXPECT_TRUE(a == nullptr);
    EXPECT_TRUE(c.getNodeName().equals(KelString("renamed")));  // others keep it
  }
  EXPECT_EQ(KelDebugLiveObjects(), before);
}

TEST(Sharing, TreesAndEventsAreFreedWithTheirLastShare) {
  long before = KelDebugLiveObjects();
  {
    KelEvent ev(KelGetObject(0x400E4, 0));
    KelDOMElement params(ev.getObject(0x40010));
    params.set(KelString("a"), KelString("1"));
    params.set(KelString("b"), 2);
    KelBinary bin(KelGetObject(0x40001, 0));
    bin.write(KelString("bytes"));
    bin.close();
    params.set(bin);
    // The same element goes to the event in two roles and already contains two texts and a binary.
    // The count after the block is right only if event, element, children and binary all end.
    ev.setParameters(params);
    ev.setEventObject(params);
  }
  EXPECT_EQ(KelDebugLiveObjects(), before);
}

TEST(Sharing, AVeryDeepTreeEndsWithoutExhaustingTheStack) {
  long before = KelDebugLiveObjects();
  {
    KelDOMElement root = NewElement();
    KelDOMElement at = root;
    // set() returns the new child and at moves down to it, so each pass adds one level, 50000 in
    // all. Ending the tree with one nested call per level would need that many stack frames. at is
    // destroyed before root, which leaves the whole chain to end through root.
    for (int i = 0; i < 50000; ++i) at = KelDOMElement(at.set(KelString("d")));
  }
  EXPECT_EQ(KelDebugLiveObjects(), before);
}

// Objects made on one thread and ended on another, by threads that have
// ended since, still add up to the exact count.
TEST(Sharing, TheCountStaysExactAcrossThreadsThatMakeEndAndExit) {
  long before = KelDebugLiveObjects();
  std::vector<KelDOMElement> made;
  // made has no lock: the maker alone touches it until join(), and join() makes its writes visible
  // here.
  std::thread maker([&] {
    for (int i = 0; i < 3; ++i) made.push_back(NewElement());
  });
  maker.join();  // the maker is gone; its objects live on
  EXPECT_EQ(KelDebugLiveObjects(), before + 3);

  // Another thread ends two of them and makes one that it keeps while
  // the count is read.
  std::promise<void> counted, ended;
  std::shared_future<void> go = counted.get_future().share();
  KelDOMElement kept;
  // The two promises make the threads take turns. The ender drops two objects, makes one, signals
  // ended and blocks on go, so own is still alive while the main thread counts 3 - 2 + 1 = 2.
  std::thread ender([&] {
    made.pop_back();
    made.pop_back();
    KelDOMElement own = NewElement();
    ended.set_value();
    go.wait();
    // The object outlives its thread through kept, so the count is still 2 after the join although
    // own has ended.
    kept = own;
  });
  ended.get_future().wait();
  EXPECT_EQ(KelDebugLiveObjects(), before + 2);
  counted.set_value();
  ender.join();
  EXPECT_EQ(KelDebugLiveObjects(), before + 2);
  made.clear();
  kept = KelDOMElement();
  EXPECT_EQ(KelDebugLiveObjects(), before);
}

TEST(Sharing, AKeptStringIsOnePerTextOutlivesItsSharesAndIsNoLiveObject) {
  long before = KelDebugLiveObjects();
  KelDOMElement e = NewElement();
  {
    KelString a = KelKeptString("kept-name");
    KelString b = KelKeptString("kept-name");
    // Compares the objects behind the wrappers, not their texts: two equal strings in separate
    // objects would fail.
    EXPECT_EQ(KelBridgeGetReal(&a), KelBridgeGetReal(&b));  // the same object
    KelString other = KelKeptString("kept-other");
    EXPECT_NE(KelBridgeGetReal(&other), KelBridgeGetReal(&a));
    EXPECT_TRUE(KelKeptString(nullptr) == nullptr);
    e.set(a, KelString("v"));
  }
  // Every share has ended: the text is still there, for any thread.
  KelString again = std::async(std::launch::async, [] { return KelKeptString("kept-name"); }).get();
  EXPECT_EQ(KelUtf8(again), "kept-name");
  EXPECT_EQ(KelUtf8(e.get(again).getString()), "v");
  e = KelDOMElement();
  // The kept strings still exist here. If they were counted, the result would stay above before.
  EXPECT_EQ(KelDebugLiveObjects(), before);
}

TEST(Emptiness, DefaultWrappersCompareEqualToNullOnEitherSide) {
  KelObject o;
  KelDOMElement e;
  KelString s;
  KelEvent ev;
  KelBinary b;
  KelBridgeToObject* null = nullptr;
  for (const KelObject* w : std::initializer_list<const KelObject*>{&o, &e, &s, &ev, &b}) {
    EXPECT_TRUE(*w == null);
    EXPECT_TRUE(null == *w);
    EXPECT_EQ(*w != null, 0u);
    EXPECT_EQ(null != *w, 0u);
  }
  EXPECT_TRUE(KelDOMElement(static_cast<KelBridgeToObject*>(nullptr)) == nullptr);
  EXPECT_TRUE(KelDOMElement(KelObject()) == nullptr);  // converting an empty value
  KelDOMElement full = NewElement();
  EXPECT_EQ(full != nullptr, 1u);
}

TEST(Emptiness, NewBridgeIsNullExactlyWhenItsSourceIs) {
  KelDOMElement empty;
  KelDOMElement full = NewElement();
  // Even an empty source gives a real heap wrapper, which is itself empty, so a needs freeBridge()
  // just as b does.
  KelDOMElement* a = empty.newBridge();
  KelDOMElement* b = full.newBridge();
  EXPECT_TRUE(*a == nullptr);
  EXPECT_TRUE(*b != nullptr);
  a->freeBridge();
  b->freeBridge();
}

TEST(ClassTable, WrappersAnswerTheirClassIDs) {
  // The reference avoids copying each wrapper into a plain KelObject. All the wrappers are empty,
  // so the ID has to come from the wrapper's class and not from an object behind it.
  struct Row {
    const KelObject& wrapper;
    int id;
  };
  KelObject o;
  KelString s;
  KelDOMElement e;
  KelEvent ev;
  KelDispatcher d;
  KelBinary b;
  KelList l;
  KelThread t;
  KelDate date;
  KelDOMWriter w;
  const Row rows[] = {{o, 0x40024},  {s, 0x4002C}, {e, 0x40010}, {ev, 0x400E4},
                      {d, 0x40006},  {b, 0x40001}, {l, 0x40023}, {t, 0x1A2},
                      {date, 0x4E},  {w, 0x4011F}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.wrapper.isBridge(), 1u);
    EXPECT_EQ(r.wrapper.getActualClassID(), r.id);
  }
  KelCharacter c;
  EXPECT_EQ(c.getActualClassID(), KelNameToTag("KelCharacter"));
}

TEST(NameTags, OneNumberingForNamesAndBothForms) {
  EXPECT_EQ(KelNameToTag("kastrin.glossar.openSession"),
            KelProcess::nameToTag(KelString("kastrin.glossar.openSession")));
  EXPECT_NE(KelNameToTag("TulvaneMgr"), KelNameToTag("tulvanemgr"));
  EXPECT_EQ(KelNameToTag("KelList"), 0x40023);  // a class name's tag is its class ID
}

TEST(Factory, MakesObjectsByClassIDAndRefusesUnknownOnes) {
  KelDOMElement e(KelGetObject(0x40010, 0));
  ASSERT_TRUE(e != nullptr);
  e.set(KelString("x"), 1);
  EXPECT_EQ(e.get(KelString("x")).getInteger(), 1);
  EXPECT_TRUE(KelGetObject(0x7777777, 0) == nullptr);
  // The second argument comes back as the owner of the new object.
  KelEvent ev(KelFactory::getObjectStatic(0x400E4, KelNameToTag("backup")));
  EXPECT_EQ(ev.getOwner(), KelNameToTag("backup"));
}

}  // namespace

// DOM elements: children by name, tag and index; attributes; documents,
// node lists and text nodes; lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include "kel/kel.h"

namespace {

// Makes an unattached element from its class ID with owner 0 and names it afterwards, since
// creation by ID takes no name.
KelDOMElement NewElement(const char* name) {
  KelDOMElement e(KelGetObject(0x40010, 0));
  e.setNodeName(KelString(name));
  return e;
}

// Reads the text through getBytes with room for one byte more than length(), then drops that byte:
// "fr" goes through a buffer of three. One byte per character is enough because the texts compared
// here are ASCII.
std::string Utf8(const KelString& s) {
  std::string buf(static_cast<size_t>(s.length()) + 1, '\0');
  s.getBytes(0, s.length() + 1, reinterpret_cast<signed char*>(buf.data()), 0);
  buf.pop_back();
  return buf;
}

TEST(Element, ChildrenByNameAreMadeOnceAndFound) {
  KelDOMElement e = NewElement("request");
  EXPECT_TRUE(e.get(KelString("params")) == nullptr);
  KelDOMElement params(e.set(KelString("params")));
  ASSERT_TRUE(params != nullptr);
  EXPECT_TRUE(e.get(KelString("params")).getNodeName().equals(KelString("params")));
  params.set(KelString("Connection"), KelString("12"));
  params.set(KelString("Connection"), 5);  // replaces the value, keeps one child
  EXPECT_EQ(params.get(KelString("Connection")).getInteger(), 5);
  EXPECT_EQ(params.getElementsByTagName(KelString("Connection")).getLength(), 1);
  // Same element whatever wrapper reaches it.
  params.set(KelString("Other"), 1);
  EXPECT_EQ(e.get(KelString("params")).get(KelString("Other")).getInteger(), 1);
}

TEST(Element, IndexedSettersAppendAndGetNextWalksThem) {
  KelDOMElement e = NewElement("langs");
  const char* ids[] = {"de", "en-GB", "fr"};
  // An index equal to the number of children of that name appends, so 0, 1 and 2 build the list in
  // order; in the next call index 1 is already taken, and just its value changes.
  for (int i = 0; i < 3; ++i) e.set(KelString("GLSMGR:LangID"), KelString(ids[i]), i);
  e.set(KelString("GLSMGR:LangID"), KelString("en"), 1);  // overwrite in place
  KelDOMElement it = e.get(KelString("GLSMGR:LangID"));
  std::vector<std::string> seen;
  for (; it != nullptr; it = it.getNext()) seen.push_back(Utf8(it.getString()));
  EXPECT_EQ(seen, (std::vector<std::string>{"de", "en", "fr"}));
  EXPECT_TRUE(Utf8(e.get(KelString("GLSMGR:LangID"), 2).getString()) == "fr");
  EXPECT_TRUE(e.get(KelString("GLSMGR:LangID"), 3) == nullptr);
}

TEST(Element, TypedValuesReadBackAsWritten) {
  KelDOMElement e = NewElement("v");
  e.set(KelString("i"), -1);
  e.set(KelString("s"), KelString::valueOf(-1));
  // Needs more than 32 bits: cut to an int on the way, it would read back as -1, since its low 32
  // bits are all ones.
  e.set(KelString("l"), 0x7fffffffffffL);
  e.setBool(KelString("b"), 1);
  e.setBool(KelString("nb"), 0);
  e.set(KelString("f"), 1.5f);
  // 1.5 and 2.25 have exact binary forms, so the reads below can be compared without a tolerance.
  e.set(KelString("d"), 2.25L);
  EXPECT_EQ(e.get(KelString("i")).getInteger(), -1);
  EXPECT_EQ(e.get(KelString("s")).getInteger(), -1);  // int and its text give the same
  EXPECT_EQ(e.get(KelString("l")).getInteger(), 0x7fffffffffffL);  // 64 bits
  EXPECT_NE(e.get(KelString("b")).getBool(), 0u);
  EXPECT_EQ(e.get(KelString("nb")).getBool(), 0u);
  EXPECT_EQ(e.get(KelString("f")).getFloat(), 1.5f);
  EXPECT_EQ(e.get(KelString("d")).getDouble(), 2.25L);
  static_assert(std::is_same_v<decltype(e.getDouble()), long double>);
  static_assert(std::is_same_v<decltype(e.getInteger()), long>);
  // The whole text has to be a number: "12abc" reads as 0, not as its leading 12.
  e.set(KelString("junk"), KelString("12abc"));
  EXPECT_EQ(e.get(KelString("junk")).getInteger(), 0);
}

TEST(Element, ChildrenByNumericTag) {
  KelDOMElement filter = NewElement("filter");
  filter.set(262434);
  EXPECT_TRUE(filter.get(262434) != nullptr);
  EXPECT_TRUE(filter.get(262435) == nullptr);
  KelDOMElement named = NewElement("n");
  named.set(KelString("Envelix"), KelString("x"));
  // Written by name and read by tag: both ways reach one child because KelNameToTag gives a text
  // the same number each time.
  EXPECT_TRUE(named.get(KelNameToTag("Envelix")).getString().equals(KelString("x")));
  named.set(KelNameToTag("Kelbase"), 7);
  EXPECT_EQ(named.get(KelString("Kelbase")).getInteger(), 7);  // tag and name agree
}

TEST(Element, QualifiedNamesMatchExactlyAsWritten) {
  KelDOMElement e = NewElement("p");
  e.set(KelString("TVX:XError"));
  EXPECT_TRUE(e.get(KelString("TVX:XError")) != nullptr);
  // The prefix is part of the name and case counts, so neither the bare local name nor a
  // lower-case prefix finds the child.
  EXPECT_TRUE(e.get(KelString("XError")) == nullptr);
  EXPECT_TRUE(e.get(KelString("tvx:XError")) == nullptr);
}

TEST(Element, AttachingKeepsTheVeryObject) {
  KelDOMElement parent = NewElement("Transaction");
  KelDOMElement request = NewElement("Request");
  parent.set(request);
  request.set(KelString("Body"), KelString("later"));  // added after attaching
  EXPECT_TRUE(parent.get(KelString("Request")).get(KelString("Body")) != nullptr);

  KelDOMElement server = NewElement("x");
  server.setNodeName(KelString("ServerDN"));
  parent.set(server);
  EXPECT_TRUE(parent.get(KelString("ServerDN")) != nullptr);

  KelDOMElement match = NewElement("record");
  parent.set(KelString("match"), match);  // the node becomes the child's content
  match.set(KelString("filled"), 1);
  // The given name and the node's own name are both levels of the path: match holds record, and
  // record holds filled.
  EXPECT_EQ(parent.get(KelString("match")).get(KelString("record")).get(KelString("filled"))
                .getInteger(), 1);

  KelDOMElement appended(parent.appendChild(NewElement("last")));
  EXPECT_TRUE(appended.getNodeName().equals(KelString("last")));
  // A node cannot become its own descendant.
  EXPECT_TRUE(request.appendChild(parent) == nullptr);
}

TEST(Element, AttributesAndChildVisiting) {
  KelDOMElement e = NewElement("reply");
  EXPECT_TRUE(e.getAttribute(KelString("xmlns:TVX")) == nullptr);
  e.setAttribute(KelString("xmlns:TVX"), KelString("tvx.dtd"));
  e.setAttribute(KelString("xmlns:TVX"), KelString("tulvane.dtd"));
  EXPECT_TRUE(e.getAttribute(KelString("xmlns:TVX")).equals(KelString("tulvane.dtd")));
  // An attribute is no child: the element has one attribute by now and still no first child.
  EXPECT_TRUE(e.getFirstChild(7) == nullptr);

  KelDOMElement header = NewElement("Header");
  header.set(KelString("Content-Type"), KelString("text/xml"));
  header.set(KelString("Content-Length"), 12);
  std::vector<std::string> names;
  for (KelDOMNode n = header.getFirstChild(7); n != nullptr; n = n.getNextSibling(7)) {
    KelDOMElement el(n);
    names.push_back(Utf8(el.getNodeName()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Length"}));
}

TEST(Element, RemoveChildDetachesAndCloneCopiesDeep) {
  KelDOMElement root = NewElement("Kel");
  KelDOMElement services(root.set(KelString("Services")));
  services.set(KelString("Envelix"), KelString("x"));
  // The copy is taken before the removal, so it must still hold Services afterwards; a copy that
  // shared its child list with root would have lost it.
  KelDOMNode copy = root.cloneNode(1);
  KelDOMNode removed = root.removeChild(services);
  EXPECT_TRUE(root.get(KelString("Services")) == nullptr);
  EXPECT_TRUE(KelDOMElement(removed).get(KelString("Envelix")) != nullptr);
  EXPECT_TRUE(KelDOMElement(copy).get(KelString("Services")).get(KelString("Envelix")) != nullptr);
}

// Children keep their positions through every change, so that sibling
// walks (which start from a child's own position) visit what the child list
// holds, forwards and backwards.
TEST(Element, SiblingWalksFollowEveryChange) {
  KelDOMElement parent = NewElement("p");
  KelDOMElement other = NewElement("other");
  auto child = [&](const char* name) { return KelDOMNode(parent.set(KelString(name))); };
  // Joins the child names into one string. A backward walk is reversed before joining, so both
  // directions are held against the same expected text, such as "dcab".
  auto walk = [&](bool backwards) {
    std::vector<std::string> seen;
    KelDOMNode n = backwards ? parent.getLastChild() : parent.getFirstChild();
    for (; n != nullptr; n = backwards ? n.getPreviousSibling() : n.getNextSibling()) {
      seen.push_back(Utf8(n.getNodeName()));
    }
    if (backwards) std::reverse(seen.begin(), seen.end());
    std::string names;
    for (const std::string& name : seen) names += name;
    return names;
  };
  KelDOMNode a = child("a"), b = child("b"), c = child("c"), d = child("d");
  EXPECT_EQ(walk(false), "abcd");
  KelDOMNode e(NewElement("e"));
  parent.insertBefore(e, b);
  EXPECT_EQ(walk(false), "aebcd");
  parent.removeChild(c);
  EXPECT_EQ(walk(false), "aebd");
  // From aebd: d leaves the end and goes in front of a, giving daeb with no second d.
  parent.insertBefore(d, a);  // moved within the same parent
  EXPECT_EQ(walk(false), "daeb");
  // In daeb, taking a out moves b from index 3 to 2, so a has to go in at 2, counted after the
  // removal; the result is deab.
  parent.insertBefore(a, b);  // moved forwards
  EXPECT_EQ(walk(false), "deab");
  // The new node comes first, the replaced one second: c, detached above, takes the place of e.
  parent.replaceChild(c, e);
  EXPECT_EQ(walk(false), "dcab");
  other.appendChild(b);  // moved to another parent
  EXPECT_EQ(walk(false), "dca");
  EXPECT_TRUE(b.getPreviousSibling() == nullptr);
  EXPECT_TRUE(parent.removeChild(b) == nullptr);  // no longer a child here
  // The element's own text is kept as a child node named #text beside the element children, here
  // placed after a.
  parent.setString(KelString("t"));
  parent.appendChild(b);
  for (bool backwards : {false, true}) EXPECT_EQ(walk(backwards), "dca#textb") << backwards;
  // An empty text takes the #text node out again and leaves the elements alone.
  parent.setString(KelString(""));
  EXPECT_EQ(walk(true), "dcab");
  // b still follows a in the child list, but getNext looks for a later sibling of the same name,
  // and there is no second a.
  EXPECT_TRUE(KelDOMElement(a).getNext() == nullptr);
}

TEST(Document, CreatedElementsTextNodesAndNodeLists) {
  KelDOMElement reply = NewElement("reply");
  KelDOMDocument doc = reply.getOwnerDocument();
  ASSERT_TRUE(doc != nullptr);
  KelDOMElement item = doc.createElement(KelString("Item"));
  ASSERT_TRUE(item != nullptr);
  EXPECT_TRUE(reply.get(KelString("Item")) == nullptr);  // not attached yet
  EXPECT_TRUE(KelDOMDocument(KelDOMDocument()).getDocumentElement() == nullptr);
  KelDOMDocument emptyDoc = KelDOMDocument();
  EXPECT_TRUE(emptyDoc.getDocumentElement() == nullptr);

  KelDOMText text(KelGetObject(0x4001F, 0));
  // The text node is attached while still without data; setData afterwards shows in reply, because
  // the element reads its text from the node itself.
  reply.appendChild(text);
  text.setData(KelString("TVX.db"));
  EXPECT_TRUE(reply.getString().equals(KelString("TVX.db")));

  KelDOMElement tree = NewElement("a");
  KelDOMElement b(tree.set(KelString("Item")));
  KelDOMElement c(tree.set(KelString("c")));
  c.set(KelString("Item"), 2);
  // The search covers the whole subtree: the first hit is a direct child, the second lies one
  // level down in c.
  KelDOMNodeList items = tree.getElementsByTagName(KelString("Item"));
  ASSERT_EQ(items.getLength(), 2);
  for (int i = 0; i < items.getLength(); ++i) EXPECT_TRUE(KelDOMElement(items.item(i)) != nullptr);
  EXPECT_EQ(KelDOMElement(items.item(1)).getInteger(), 2);  // document order
  EXPECT_EQ(tree.getElementsByTagName(KelString("none")).getLength(), 0);
}

TEST(List, ItemsKeepTheirPositionsUnderTheListTag) {
  KelList list(KelGetObject(0x40023, 0));
  ASSERT_TRUE(list != nullptr);
  KelDOMDocument doc = list.getOwnerDocument();
  for (int i = 0; i < 4; ++i) {
    KelDOMElement item = doc.createElement(KelString("Item"));
    item.set(KelString("Value"), i);
    list.add(i, item);
  }
  KelDOMElement params = NewElement("params");
  // The list's element goes in below a child with the tag 0x40023, so reading it back takes two
  // steps: that child first, then its first child, which is wrapped as a KelList again.
  params.set(0x40023, list);
  KelDOMElement holder = params.get(0x40023);
  ASSERT_TRUE(holder != nullptr);
  KelList found(KelDOMElement(holder.getFirstChild(7)));
  ASSERT_EQ(found.size(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(found.elementAt(i).get(KelString("Value")).getInteger(), i);
}

// The calls here meet wrappers with no object behind them and must come back with a neutral
// answer: an empty wrapper, 0, or a failure code. Setters and other void calls have to return
// without effect.
TEST(EmptyWrapper, OperationsTheSystemUsesAnswerNothing) {
  KelDOMElement e;
  KelString s;
  KelEvent ev;
  KelBinary b;
  KelDOMNodeList nl;
  KelDOMDocument d;
  KelList l;
  KelXMLParser p;
  KelDOMWriter w;
  KelDispatcher disp;
  signed char buf[4] = {1, 2, 3, 4};
  EXPECT_TRUE(e.get(KelString("x")) == nullptr);
  EXPECT_TRUE(e.get(1) == nullptr);
  EXPECT_TRUE(e.getNext() == nullptr);
  EXPECT_TRUE(e.set(KelString("x"), 1) == nullptr);
  EXPECT_TRUE(e.set(KelString("x")) == nullptr);
  EXPECT_TRUE(e.getString() == nullptr);
  EXPECT_EQ(e.getInteger(), 0);
  EXPECT_TRUE(e.getAttribute(KelString("a")) == nullptr);
  e.setAttribute(KelString("a"), KelString("b"));
  e.setNodeName(KelString("n"));
  EXPECT_TRUE(e.getNodeName() == nullptr);
  EXPECT_TRUE(e.appendChild(KelDOMNode()) == nullptr);
  EXPECT_TRUE(e.getOwnerDocument() == nullptr);
  EXPECT_TRUE(e.getElementsByTagName(KelString("x")) == nullptr);
  EXPECT_TRUE(e.getObject(0x40010) != nullptr);  // made by class ID, owner 0
  EXPECT_EQ(s.length(), 0);
  s.getBytes(0, 1, buf, 0);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(s.equalsIgnoreCase(KelString("a")), 0u);
  EXPECT_TRUE(s.concat(KelString("a")) == nullptr);
  ev.setAction(KelString("a"));
  ev.setParameters(e);
  EXPECT_TRUE(ev.getParameters() == nullptr);
  EXPECT_TRUE(ev.getActionName() == nullptr);
  EXPECT_EQ(ev.getActionID(), 0);
  EXPECT_EQ(ev.getOwner(), 0);
  ev.terminatedBy(0);
  ev.publish();
  // Publishing an empty event leaves an error on the thread, which would otherwise outlast this
  // test and show up in a later one.
  KelProcess::getCurrThread()->clearErrors();
  // An empty binary answers -1, while the empty text above answers 0, so a test for length 0 does
  // not catch both.
  EXPECT_EQ(b.length(), -1);
  EXPECT_EQ(b.read(buf, 0, 4), 0);
  b.write(buf, 0, 4);
  b.close();
  EXPECT_EQ(b.into(b), 0);
  EXPECT_EQ(nl.getLength(), 0);
  EXPECT_TRUE(nl.item(0) == nullptr);
  EXPECT_TRUE(d.getDocumentElement() == nullptr);
  EXPECT_TRUE(d.createElement(KelString("x")) == nullptr);
  l.add(0, e);
  EXPECT_TRUE(p.buildObjects(b) == nullptr);
  KelDOMNode node;
  // Nonzero means failure here: with neither a node nor a binary there is nothing to write.
  EXPECT_NE(w.serializeAsXML(node, b), 0);
  disp.subscribe(e, e);
  disp.unsubscribe(e);
}

}  // namespace

/*
 * These tests check the exact text that the writer produces and the calls it refuses. WriteNode
 * and WriteDocument take whole trees, while Writer is driven call by call: start an element, add
 * its attributes, then its content, end it, and call Finish. All of them append to a string owned
 * by the caller and put it back to its earlier length on an error. The last tests count name
 * comparisons to bound the cost of the duplicate check and try the depth limit on both sides.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelxml/parser.h"
#include "kelxml/writer.h"
#include "status_printer.h"

namespace kelxml {
namespace {

// Writes a single node, so the result has no XML declaration, unlike that of WriteDocument.
std::string WriteOne(const Node& n) {
  std::string out;
  EXPECT_EQ(WriteNode(n, out), Status::kOk);
  return out;
}

Node WithText(std::string name, std::string text) {
  Node n = Node::Element(std::move(name));
  n.children.push_back(Node::Text(std::move(text)));
  return n;
}

// Each value is written both as an attribute and as text, since the two need different escapes.
// Quotes, tabs and line feeds are escaped only in attributes, where a quote could end the value
// and the others would be read as spaces. CR is escaped in both, because a parser turns a raw one
// into LF. An ampersand is always escaped, so "&amp;" becomes "&amp;amp;" and reads back as the
// same five characters.
TEST(Write, EscapesTextAndAttributes) {
  struct Case {
    std::string value;
    const char* expected;
  } cases[] = {
      {"plain", "<e a=\"plain\">plain</e>"},
      {"a&b", "<e a=\"a&amp;b\">a&amp;b</e>"},
      {"<tag>", "<e a=\"&lt;tag&gt;\">&lt;tag&gt;</e>"},
      {"]]>", "<e a=\"]]&gt;\">]]&gt;</e>"},
      {"say \"hi\" 'x'", "<e a=\"say &quot;hi&quot; &apos;x&apos;\">say \"hi\" 'x'</e>"},
      {"t\tn\nr\r", "<e a=\"t&#9;n&#10;r&#13;\">t\tn\nr&#13;</e>"},
      {"&amp;", "<e a=\"&amp;amp;\">&amp;amp;</e>"},
      {"\xE2\x98\xBA \xF0\x9F\x98\x80", "<e a=\"\xE2\x98\xBA \xF0\x9F\x98\x80\">\xE2\x98\xBA \xF0\x9F\x98\x80</e>"},
  };
  for (const Case& c : cases) {
    Node e = WithText("e", c.value);
    e.attributes.push_back({"a", c.value});
    EXPECT_EQ(WriteOne(e), c.expected) << c.value;
  }
}

TEST(Write, DocumentShape) {
  Document doc;
  // The fields are kind, name, value and binary flag, followed by the two empty lists. A comment
  // has no name; the processing instruction further down keeps its target there and its data in
  // the value.
  doc.children.push_back({NodeKind::kComment, "", " head ", false, {}, {}});
  Node root = Node::Element("SOAP-ENV:Envelope");
  root.attributes.push_back({"xmlns:SOAP-ENV", "urn:e"});
  root.children.push_back(Node::Element("Empty"));
  root.children.push_back(WithText("Body", "x"));
  root.children.push_back({NodeKind::kProcessingInstruction, "pi", "d", false, {}, {}});
  doc.children.push_back(root);
  // Starts with content of its own to show that WriteDocument appends rather than replaces.
  std::string out = "kept|";
  ASSERT_EQ(WriteDocument(doc, out), Status::kOk);
  EXPECT_EQ(out,
            "kept|<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- head -->"
            "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"urn:e\"><Empty/><Body>x</Body><?pi d?>"
            "</SOAP-ENV:Envelope>");
}

TEST(Write, AcceptsEveryKindOfNameCharacter) {
  // Digits, hyphens, dots, combining marks and the middle dot are allowed only after the first
  // character, which is where these names have them. The last literal is split because "\xB79"
  // would be read as one hex escape.
  for (const char* name : {"_a-1.b:c", ":x", "\xC3\xA9t\xC3\xA9", "a\xCC\x80", "Z\xC2\xB7" "9"}) {
    EXPECT_EQ(WriteOne(Node::Element(name)), std::string("<") + name + "/>") << name;
  }
}

TEST(Write, BytesXmlCannotCarryBecomeBase64) {
  // Whole content that is not XML text, and explicit binaries of any bytes.
  EXPECT_EQ(WriteOne(WithText("b", std::string("\0b", 2))), "<b kel.encoding=\"base64\">AGI=</b>");
  EXPECT_EQ(WriteOne(WithText("b", "\xFF\xFE")), "<b kel.encoding=\"base64\">//4=</b>");
  Node bin = Node::Element("bin");
  bin.attributes.push_back({"n", "1"});
  bin.binary = true;
  bin.value = "text";
  // The binary flag alone decides: the value would be fine as plain text but is encoded all the
  // same. The marker is written after the node's own attributes.
  EXPECT_EQ(WriteOne(bin), "<bin n=\"1\" kel.encoding=\"base64\">dGV4dA==</bin>");
  bin.value.clear();
  // An empty binary still carries the marker; without it the element would read back as an
  // ordinary empty one.
  EXPECT_EQ(WriteOne(bin), "<bin n=\"1\" kel.encoding=\"base64\"/>");
}

// Refused calls leave the output as it was before the writer started, and the
// error sticks.
TEST(Write, RefusesWhatCannotBeReadBackAndRollsBack) {
  struct Case {
    const char* what;
    // The results of the single calls are ignored on purpose. The first error sticks, so Finish
    // reports it however many calls follow.
    std::function<void(Writer&)> calls;
    // kUnwritable stands for names and content that the output cannot hold, kMisuse for calls in
    // the wrong order. Text or a child after a binary counts as kUnwritable, while a binary after
    // text is kMisuse. Unfit text can become base64 only as the whole content, so the same byte
    // after "ok" or after a child is refused.
    Status expected;
  } cases[] = {
      {"empty name", [](Writer& w) { w.StartElement(""); }, Status::kUnwritable},
      {"name with a space", [](Writer& w) { w.StartElement("a b"); }, Status::kUnwritable},
      {"name starting with a digit", [](Writer& w) { w.StartElement("1a"); }, Status::kUnwritable},
      {"name with invalid UTF-8",
       [](Writer& w) { w.StartElement("a\xC3"); }, Status::kUnwritable},
      {"name starting with a hyphen", [](Writer& w) { w.StartElement("-a"); }, Status::kUnwritable},
      {"name starting with a combining mark",
       [](Writer& w) { w.StartElement("\xCC\x80" "a"); }, Status::kUnwritable},
      {"name with a control character",
       [](Writer& w) { w.StartElement("a\x7F"); }, Status::kUnwritable},
      {"reserved marker attribute",
       [](Writer& w) { w.StartElement("a"); w.Attribute(kBinaryMarker, "base64"); },
       Status::kUnwritable},
      {"duplicate attribute",
       [](Writer& w) { w.StartElement("a"); w.Attribute("x", "1"); w.Attribute("x", "2"); },
       Status::kUnwritable},
      {"NUL in an attribute",
       [](Writer& w) { w.StartElement("a"); w.Attribute("x", std::string("\0", 1)); },
       Status::kUnwritable},
      {"control character in an attribute",
       [](Writer& w) { w.StartElement("a"); w.Attribute("x", "\x1B[0m"); }, Status::kUnwritable},
      {"bad bytes after other content",
       [](Writer& w) { w.StartElement("a"); w.Text("ok"); w.Text("\x01"); }, Status::kUnwritable},
      {"bad bytes after a child",
       [](Writer& w) { w.StartElement("a"); w.StartElement("b"); w.EndElement(); w.Text("\x01"); },
       Status::kUnwritable},
      {"content after a binary",
       [](Writer& w) { w.StartElement("a"); w.Binary("x"); w.Text("y"); }, Status::kUnwritable},
      {"child after a binary",
       [](Writer& w) { w.StartElement("a"); w.Text("\x01"); w.StartElement("b"); },
       Status::kUnwritable},
      {"double hyphen in a comment", [](Writer& w) { w.Comment("a--b"); }, Status::kUnwritable},
      {"comment ending in a hyphen", [](Writer& w) { w.Comment("a-"); }, Status::kUnwritable},
      {"instruction named xml",
       [](Writer& w) { w.ProcessingInstruction("XmL", "x"); }, Status::kUnwritable},
      {"instruction data with its end",
       [](Writer& w) { w.ProcessingInstruction("t", "a?>b"); }, Status::kUnwritable},
      {"instruction data opening with space",
       [](Writer& w) { w.ProcessingInstruction("t", " a"); }, Status::kUnwritable},
      {"attribute after content",
       [](Writer& w) { w.StartElement("a"); w.Text("x"); w.Attribute("y", "1"); },
       Status::kMisuse},
      {"attribute after a binary",
       [](Writer& w) { w.StartElement("a"); w.Binary(""); w.Attribute("y", "1"); },
       Status::kMisuse},
      {"binary after content",
       [](Writer& w) { w.StartElement("a"); w.Text("x"); w.Binary("y"); }, Status::kMisuse},
      {"end without start", [](Writer& w) { w.EndElement(); }, Status::kMisuse},
      {"text outside the root", [](Writer& w) { w.Text("x"); }, Status::kMisuse},
      {"second root",
       [](Writer& w) { w.StartElement("a"); w.EndElement(); w.StartElement("b"); },
       Status::kMisuse},
      {"declaration after content",
       [](Writer& w) { w.Comment("c"); w.Declaration(); }, Status::kMisuse},
      {"unclosed element at finish", [](Writer& w) { w.StartElement("a"); }, Status::kMisuse},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    Writer w(out);
    c.calls(w);
    // For the unclosed element the error arises only here, as no earlier call was wrong. In the
    // other cases Finish repeats the status of the call that failed.
    EXPECT_EQ(w.Finish(), c.expected) << c.what;
    EXPECT_EQ(out, "prefix") << c.what;
    // Sticky: later calls neither succeed nor write.
    EXPECT_EQ(w.Comment("late"), c.expected) << c.what;
    EXPECT_EQ(out, "prefix") << c.what;
  }
}

TEST(Write, TreeWritersRollBackOnError) {
  Node root = Node::Element("a");
  root.children.push_back(WithText("ok", "fine"));
  Node bad = Node::Element("b");
  // The fault sits in the second child, after a sibling that can be written, so the rollback has
  // to remove output that was itself correct.
  bad.attributes.push_back({"x", std::string("\0", 1)});
  root.children.push_back(bad);
  std::string out = "prefix";
  EXPECT_EQ(WriteNode(root, out), Status::kUnwritable);
  EXPECT_EQ(out, "prefix");

  Node bin = Node::Element("bin");
  bin.binary = true;
  bin.children.push_back(Node::Text("x"));  // a binary has bytes, not children
  EXPECT_EQ(WriteNode(bin, out), Status::kMisuse);
  EXPECT_EQ(out, "prefix");

  // A text node on its own has no element to carry the base64 marker, so the bytes that WithText
  // could have encoded are refused here. The call after it succeeds on the same string, which
  // shows that an error in one WriteNode does not affect the next.
  EXPECT_EQ(WriteNode(Node::Text(std::string("\0", 1)), out), Status::kUnwritable);
  EXPECT_EQ(WriteNode(Node::Text("a<b"), out), Status::kOk);
  EXPECT_EQ(out, "prefixa&lt;b");

  // A document needs exactly one root, and text beside it is refused even when it is only a space.
  Document two_roots;
  two_roots.children = {Node::Element("a"), Node::Element("b")};
  Document no_root;
  Document text_at_top;
  text_at_top.children = {Node::Text(" "), Node::Element("a")};
  for (const Document* d : {&two_roots, &no_root, &text_at_top}) {
    out = "prefix";
    EXPECT_EQ(WriteDocument(*d, out), Status::kMisuse);
    EXPECT_EQ(out, "prefix");
  }
}

// An element with the most attributes the parser takes, and one far beyond:
// each name is checked against the earlier ones of its tag through a hash
// set, so the comparisons grow with the number of attributes, not with its
// square (a list would take n(n-1)/2: 523,776 for 1,024 and 2e8 for 20,000).
TEST(Write, DuplicateCheckIsLinearInTheAttributes) {
  // The larger count is far above the parser's default, so a quadratic check could not stay under
  // the bound below.
  for (std::size_t count : {kDefaultMaxAttributes, std::size_t{20000}}) {
    Node e = Node::Element("e");
    for (std::size_t i = 0; i < count; ++i) e.attributes.push_back({"a" + std::to_string(i), ""});
    std::string out;
    // Drives Writer directly, since the comparison count is read from it. The node e only holds
    // the list: its attributes are written on "root" and compared with the parsed ones at the end.
    Writer w(out);
    ASSERT_EQ(w.StartElement("root"), Status::kOk);
    for (const Attribute& a : e.attributes) ASSERT_EQ(w.Attribute(a.name, a.value), Status::kOk);
    ASSERT_EQ(w.EndElement(), Status::kOk);
    ASSERT_EQ(w.Finish(), Status::kOk);
    // The bound leaves room for hash collisions: 40,000 comparisons for 20,000 names.
    EXPECT_LE(w.name_comparisons(), 2 * count) << count;

    Document doc;
    // The parser's own limit is raised to the count, as the default would refuse the larger
    // document. The other limits keep their defaults.
    ASSERT_EQ(Parse(out, doc, ParseLimits{.max_attributes = count}), Status::kOk);
    EXPECT_EQ(doc.Root()->attributes, e.attributes);
  }
}

// The set of one tag's names does not outlive the tag: a name may come back
// on the next element, and once the set of a large tag has been dropped the
// small tags after it still find their duplicates.
TEST(Write, EachTagChecksItsOwnAttributes) {
  std::string out;
  Writer w(out);
  ASSERT_EQ(w.StartElement("root"), Status::kOk);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(w.Attribute("a" + std::to_string(i), "1"), Status::kOk);
  // The counter runs on over the writer's whole life, so the cost of the small tags is taken as
  // the difference from this point.
  const std::size_t after_large = w.name_comparisons();
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(w.StartElement("e"), Status::kOk);
    // The root already has an a1. If its names were still remembered, this call would be refused
    // as a duplicate.
    ASSERT_EQ(w.Attribute("a1", "x"), Status::kOk);
    ASSERT_EQ(w.Attribute("a2", "y"), Status::kOk);
    ASSERT_EQ(w.EndElement(), Status::kOk);
  }
  // 5,000 tags with two attributes each make 10,000 names, so the bound allows one comparison per
  // name on average. Searching the root's 5,000 names for each would go far beyond it.
  EXPECT_LE(w.name_comparisons() - after_large, 2u * 5000u);
  ASSERT_EQ(w.StartElement("e"), Status::kOk);
  ASSERT_EQ(w.Attribute("a1", "x"), Status::kOk);
  EXPECT_EQ(w.Attribute("a1", "x"), Status::kUnwritable);
  // The string was empty before the writer started, so the refusal takes away everything written
  // since, the finished elements included.
  EXPECT_TRUE(out.empty());
}

TEST(Write, DepthLimit) {
  Node root = Node::Element("d");
  // The pointer stays valid because each step adds only to the vector of the current leaf; the
  // vector holding that leaf is not touched again. Three steps below the root give four levels.
  Node* leaf = &root;
  for (int i = 1; i < 4; ++i) {
    leaf->children.push_back(Node::Element("d"));
    leaf = &leaf->children.back();
  }
  std::string out;
  EXPECT_EQ(WriteNode(root, out, WriteOptions{4}), Status::kOk);
  EXPECT_EQ(out, "<d><d><d><d/></d></d></d>");
  out.clear();
  // The fourth element breaks the limit after three start tags are due, and none of them may
  // remain in the output.
  EXPECT_EQ(WriteNode(root, out, WriteOptions{3}), Status::kTooDeep);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace kelxml

/*
 * These tests feed XML strings to Parse and compare the status, the tree left in the Document and
 * the details left in ParseError. Accepted input is checked for names, merged text, UTF-8 values
 * and decoded binaries; refused input must leave the document empty. ManyAttributes and Nested
 * build inputs of a chosen size, so limits can be tried exactly at and one past their edge.
 * HostileInputs is one shared table: one test checks each refusal on its own, another parses a
 * good document after each refusal to show that nothing carries over between parses on a thread.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelxml/parser.h"
#include "kelxml/writer.h"
#include "status_printer.h"

namespace kelxml {
namespace {

// Uses at(), which throws on a missing index, so a tree with too few children fails the test
// instead of reading past the end of the vector.
const Node& Child(const Node& n, std::size_t i) { return n.children.at(i); }

TEST(Parse, KeepsNamesAttributesAndTextAsWritten) {
  // Packs several rules into one document: a prefix is kept as part of the name, attributes are
  // deliberately not in alphabetical order, and the body mixes references, CDATA and a CR LF so
  // that merging them into one text node can be checked.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- before -->"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "b=\"2\" a=\"1\">"
      "<SOAP-ENV:Body>  x &amp; &#x263A;<![CDATA[<raw>]]>y\r\nz </SOAP-ENV:Body>"
      "<TVX:XError xmlns:TVX=\"tvx.dtd\" TVX:ErrorCode=\"-1\"/>"
      "<?tv-hint keep me?><!--in-->"
      "</SOAP-ENV:Envelope>"
      "<!--after-->";
  Document doc;
  ParseError err;
  ASSERT_EQ(Parse(xml, doc, {}, &err), Status::kOk) << err.message;

  // The three top-level nodes are the leading comment, the root and the trailing comment. The XML
  // declaration and the line end after it leave no node, so the root is not at a fixed index and
  // is fetched through Root().
  ASSERT_EQ(doc.children.size(), 3u);
  EXPECT_EQ(doc.children[0].kind, NodeKind::kComment);
  EXPECT_EQ(doc.children[0].value, " before ");
  EXPECT_EQ(doc.children[2].value, "after");

  const Node& env = *doc.Root();
  EXPECT_EQ(env.name, "SOAP-ENV:Envelope");
  // Attribute order is document order, xmlns attributes included.
  ASSERT_EQ(env.attributes.size(), 3u);
  EXPECT_EQ(env.attributes[0].name, "xmlns:SOAP-ENV");
  EXPECT_EQ(env.attributes[1].name, "b");
  EXPECT_EQ(env.attributes[2].name, "a");

  // One text node for the whole run: references, CDATA and line ends merged,
  // whitespace kept, CR LF normalised to LF by XML's rules.
  const Node& body = Child(env, 0);
  ASSERT_EQ(body.children.size(), 1u);
  EXPECT_EQ(Child(body, 0).kind, NodeKind::kText);
  EXPECT_EQ(Child(body, 0).value, "  x & \xE2\x98\xBA<raw>y\nz ");

  const Node& error = Child(env, 1);
  EXPECT_EQ(error.name, "TVX:XError");
  EXPECT_EQ(error.attributes,
            (std::vector<Attribute>{{"xmlns:TVX", "tvx.dtd"}, {"TVX:ErrorCode", "-1"}}));
  EXPECT_TRUE(error.children.empty());

  EXPECT_EQ(Child(env, 2).kind, NodeKind::kProcessingInstruction);
  EXPECT_EQ(Child(env, 2).name, "tv-hint");
  EXPECT_EQ(Child(env, 2).value, "keep me");
  EXPECT_EQ(Child(env, 3).kind, NodeKind::kComment);
}

TEST(Parse, ReadsDeclaredEncodingsIntoUtf8) {
  Document doc;
  // In ISO-8859-1 each byte is its own code point, so E9 is U+00E9 and becomes the two UTF-8 bytes
  // C3 A9. As UTF-8 the lone E9 would be invalid, so success shows that the declared encoding was
  // used, for attributes and text alike.
  ASSERT_EQ(Parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a n=\"\xE9\">\xFC</a>", doc),
            Status::kOk);
  EXPECT_EQ(doc.Root()->attributes[0].value, "\xC3\xA9");
  EXPECT_EQ(doc.Root()->children[0].value, "\xC3\xBC");

  // The length is given because the string has zero bytes, at the first of which a plain literal
  // would end. It counts 2 bytes of byte order mark, 6 for the start tag, 2 for the character and
  // 8 for the end tag, 18 in all. AC 20 in little-endian order is U+20AC, which is E2 82 AC in
  // UTF-8.
  const std::string utf16le("\xFF\xFE<\0a\0>\0\xAC\x20<\0/\0a\0>\0", 18);
  ASSERT_EQ(Parse(utf16le, doc), Status::kOk);
  EXPECT_EQ(doc.Root()->children[0].value, "\xE2\x82\xAC");
}

// Every hostile input yields its error and an empty document, whatever the
// document held before.
struct Hostile {
  const char* what;
  std::string xml;
  Status expected;
};

// One element carrying `count` attributes a0="" a1="" ...
std::string ManyAttributes(std::size_t count, const std::string& extra = "") {
  std::string xml = "<e";
  for (std::size_t i = 0; i < count; ++i) xml += " a" + std::to_string(i) + "=\"\"";
  return xml + extra + "/>";
}

// Depth counts the root, so Nested(2) is "<d><d></d></d>" and Nested(n) has exactly n elements,
// each inside the one before.
std::string Nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<d>";
  for (std::size_t i = 0; i < depth; ++i) s += "</d>";
  return s;
}

// Each entry breaks one rule and names the status it must give. Two tests walk this table, so a
// new entry is checked both for its refusal and for leaving the next parse unaffected.
std::vector<Hostile> HostileInputs() {
  // Each entity repeats the one before it ten times, so lol9 stands for 10^8 copies of "lol",
  // 300,000,000 bytes from less than a kilobyte of input. The expected status is kDoctype, not a
  // size error: the declaration itself is the ground for refusal.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">"
      "]><lolz>&lol9;</lolz>";
  // The status tells which rule must win when several could apply. The external DTD entry also
  // uses an undeclared entity, yet it must report kDoctype rather than kMalformed. The entry with
  // a NUL byte passes its length, 10, since the literal would otherwise be cut at the NUL and
  // would test truncation instead.
  return {
      {"empty input", "", Status::kMalformed},
      {"whitespace only", "  \n", Status::kMalformed},
      {"truncated", "<a><b>text</b>", Status::kMalformed},
      {"truncated in a tag", "<a><b att=\"1", Status::kMalformed},
      {"mismatched end", "<a><b></a></b>", Status::kMalformed},
      {"two roots", "<a/><b/>", Status::kMalformed},
      {"text after the root", "<a/>tail", Status::kMalformed},
      {"undefined entity", "<a>&nbsp;</a>", Status::kMalformed},
      {"duplicate attribute", "<a x=\"1\" x=\"2\"/>", Status::kMalformed},
      {"unquoted attribute", "<a x=1/>", Status::kMalformed},
      {"lone ampersand", "<a>fish & chips</a>", Status::kMalformed},
      {"NUL byte in text", std::string("<a>x\0y</a>", 10), Status::kMalformed},
      {"NUL character reference", "<a>&#0;</a>", Status::kMalformed},
      {"control character reference", "<a>&#1;</a>", Status::kMalformed},
      {"literal control character", "<a>\x01</a>", Status::kMalformed},
      {"U+FFFE", "<a>\xEF\xBF\xBE</a>", Status::kMalformed},
      {"overlong UTF-8", "<a>\xC0\xAF</a>", Status::kMalformed},
      {"UTF-8 surrogate", "<a>\xED\xA0\x80</a>", Status::kMalformed},
      {"UTF-8 above U+10FFFF", "<a>\xF4\x90\x80\x80</a>", Status::kMalformed},
      {"stray continuation byte", "<a>\x80</a>", Status::kMalformed},
      {"cut UTF-8 sequence", "<a>\xE2\x82</a>", Status::kMalformed},
      {"invalid UTF-8 in an attribute", "<a v=\"\xFF\"/>", Status::kMalformed},
      {"invalid UTF-8 in a name", "<a\xC3/>", Status::kMalformed},
      // Names a namespace-aware reader refuses.
      {"element name starting with a colon", "<a><:x/></a>", Status::kMalformed},
      {"element name ending with a colon", "<a:/>", Status::kMalformed},
      {"element name with two colons", "<r><a:b:c/></r>", Status::kMalformed},
      {"element in the xmlns prefix", "<r><xmlns:x/></r>", Status::kMalformed},
      {"local name starting with a digit", "<a:1b/>", Status::kMalformed},
      {"attribute name with two colons", "<a b:c:d=\"1\"/>", Status::kMalformed},
      {"attribute name starting with a colon", "<a :b=\"1\"/>", Status::kMalformed},
      {"attribute name ending with a colon", "<a b:=\"1\"/>", Status::kMalformed},
      {"instruction target with a colon", "<a><?p:i data?></a>", Status::kMalformed},
      {"the xmlns prefix declared", "<a xmlns:xmlns=\"urn:x\"/>", Status::kMalformed},
      {"the xmlns prefix bound to its own name",
       "<a xmlns:xmlns=\"http://www.w3.org/2000/xmlns/\"/>", Status::kMalformed},
      {"the xml prefix bound to another name", "<a xmlns:xml=\"urn:x\"/>", Status::kMalformed},
      {"a prefix bound to the xml name",
       "<a xmlns:x=\"http://www.w3.org/XML/1998/namespace\"/>", Status::kMalformed},
      {"a prefix bound to the xmlns name", "<r><a xmlns:x=\"http://www.w3.org/2000/xmlns/\"/></r>",
       Status::kMalformed},
      {"a prefix bound to nothing", "<a xmlns:a=''/>", Status::kMalformed},
      {"the default bound to the xmlns name", "<a xmlns=\"http://www.w3.org/2000/xmlns/\"/>",
       Status::kMalformed},
      {"the default bound to the xml name",
       "<a xmlns=\"http://www.w3.org/XML/1998/namespace\"/>", Status::kMalformed},
      {"entity bomb", laughs, Status::kDoctype},
      {"external entity",
       "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>", Status::kDoctype},
      {"parameter entity",
       "<!DOCTYPE a [<!ENTITY % p SYSTEM \"http://127.0.0.1/x.dtd\"> %p;]><a/>",
       Status::kDoctype},
      {"external DTD", "<!DOCTYPE a SYSTEM \"a.dtd\"><a>&x;</a>", Status::kDoctype},
      {"deep nesting", Nested(kDefaultMaxDepth + 1), Status::kTooDeep},
      {"very deep nesting", Nested(100000), Status::kTooDeep},
      {"huge attribute", "<a v=\"" + std::string((1u << 20) + 1, 'x') + "\"/>", Status::kTooLarge},
      // About 870 KB, under the gateway's body cap.
      {"attribute flood", ManyAttributes(80000), Status::kTooLarge},
      {"unknown binary encoding", "<a kel.encoding=\"hex\">00</a>", Status::kBadBinary},
      {"bad base64", "<a kel.encoding=\"base64\">A*==</a>", Status::kBadBinary},
      {"element in a binary", "<a kel.encoding=\"base64\">AA==<b/></a>", Status::kBadBinary},
      {"comment in a binary", "<a kel.encoding=\"base64\"><!--x--></a>", Status::kBadBinary},
  };
}

TEST(Parse, RefusesHostileInputWithNoPartialTree) {
  for (const Hostile& h : HostileInputs()) {
    Document doc;
    // The node put in beforehand makes the final emptiness check meaningful: a Parse that returned
    // early without clearing its output would leave "stale" behind.
    doc.children.push_back(Node::Element("stale"));
    ParseError err;
    EXPECT_EQ(Parse(h.xml, doc, {}, &err), h.expected) << h.what;
    // The error object must agree with the returned status and carry a message, so a caller may
    // rely on either of them.
    EXPECT_EQ(err.status, h.expected) << h.what;
    EXPECT_FALSE(err.message.empty()) << h.what;
    EXPECT_TRUE(doc.children.empty()) << h.what;
  }
}

// What stays legal beside the refused declarations above.
TEST(Parse, KeepsTheDeclarationsNamespacesAllow) {
  // An empty name is legal for the default namespace, where it undoes an outer declaration, but
  // not for a prefix. The xml prefix may be declared as long as it is bound to its own reserved
  // name.
  for (const char* xml : {"<a xmlns=\"\"/>", "<a xmlns=\"urn:x\"><b xmlns=\"\"/></a>",
                          "<a xmlns:xml=\"http://www.w3.org/XML/1998/namespace\" xml:lang=\"en\"/>",
                          "<a xmlns:x=\"urn:x\" x:y=\"1\"/>"}) {
    Document doc;
    ParseError err;
    EXPECT_EQ(Parse(xml, doc, {}, &err), Status::kOk) << xml << ": " << err.message;
  }
}

TEST(Parse, LimitsHoldAtTheirBoundaries) {
  // The limits are small enough to work out by hand, and each refused input is meant to break just
  // one. Nested(4), for example, has 4 nodes and 28 bytes, within the limits of 4 and 40, so only
  // its depth can refuse it.
  ParseLimits limits;
  limits.max_depth = 3;
  limits.max_attribute_bytes = 4;
  limits.max_nodes = 4;
  limits.max_document_bytes = 40;
  Document doc;
  EXPECT_EQ(Parse(Nested(3), doc, limits), Status::kOk);
  EXPECT_EQ(Parse(Nested(4), doc, limits), Status::kTooDeep);
  // Four bytes of value are exactly at the limit. In the case after this one, five &amp;
  // references expand to five bytes and are refused, although the whole document is only 34 bytes
  // long.
  EXPECT_EQ(Parse("<a v=\"1234\"/>", doc, limits), Status::kOk);
  // The limit is on the value after references are expanded.
  EXPECT_EQ(Parse("<a v=\"&amp;&amp;&amp;&amp;&amp;\"/>", doc, limits), Status::kTooLarge);
  // Elements, text runs and comments each count as a node, even an empty comment. Here they are a,
  // "1", b, "2", the comment and "3". The comment also splits the text, so it adds two nodes
  // rather than one.
  EXPECT_EQ(Parse("<a>1<b/>2<!---->3</a>", doc, limits), Status::kTooLarge);  // 6 nodes
  EXPECT_EQ(Parse("<a>1<b/>2</a>", doc, limits), Status::kOk);                // 4 nodes
  // The tags take 3 + 4 = 7 bytes, so 33 spaces make exactly 40 and 34 make 41. The document limit
  // is therefore inclusive, like the others.
  EXPECT_EQ(Parse("<a>" + std::string(33, ' ') + "</a>", doc, limits), Status::kOk);  // 40 bytes
  EXPECT_EQ(Parse("<a>" + std::string(34, ' ') + "</a>", doc, limits), Status::kTooLarge);
  // The parse before the last one succeeded and filled doc, so finding it empty shows that the
  // refusal also cleared an earlier good result.
  EXPECT_TRUE(doc.children.empty());
}

TEST(Parse, AttributesPerElementAreLimited) {
  Document doc;
  ParseError err;
  EXPECT_EQ(Parse(ManyAttributes(kDefaultMaxAttributes), doc, {}, &err), Status::kOk)
      << err.message;
  EXPECT_EQ(doc.Root()->attributes.size(), kDefaultMaxAttributes);
  // One attribute more changes the outcome. The message is compared too, because kTooLarge is
  // shared with the size and node limits and would not tell which of them stopped the parse.
  EXPECT_EQ(Parse(ManyAttributes(kDefaultMaxAttributes + 1), doc, {}, &err), Status::kTooLarge);
  EXPECT_EQ(err.message, "too many attributes");
  EXPECT_TRUE(doc.children.empty());

  ParseLimits limits;
  // The attributes sit on an inner element here, which shows that the limit applies to each
  // element and not only to the root.
  limits.max_attributes = 2;
  EXPECT_EQ(Parse("<a><b x=\"1\" y=\"2\"/></a>", doc, limits), Status::kOk);
  EXPECT_EQ(Parse("<a><b x=\"1\" y=\"2\" z=\"3\"/></a>", doc, limits), Status::kTooLarge);
  // The binary marker is not one of the node's attributes: a node at the
  // limit is written with it and read back.
  EXPECT_EQ(Parse(ManyAttributes(2, " kel.encoding=\"base64\""), doc, limits), Status::kOk);
  EXPECT_TRUE(doc.Root()->binary);
  EXPECT_EQ(Parse(ManyAttributes(3, " kel.encoding=\"base64\""), doc, limits), Status::kTooLarge);
  // Zero means that no attributes are allowed, not that the limit is off: an element without
  // attributes still passes and a single attribute is refused.
  limits.max_attributes = 0;
  EXPECT_EQ(Parse("<a><b/></a>", doc, limits), Status::kOk);
  EXPECT_EQ(Parse("<a><b x=\"1\"/></a>", doc, limits), Status::kTooLarge);
}

TEST(Parse, ReportsWhereItFailed) {
  Document doc;
  ParseError err;
  EXPECT_EQ(Parse("<a>\n<b>\n</c>", doc, {}, &err), Status::kMalformed);
  EXPECT_EQ(err.line, 3u);
  EXPECT_EQ(err.column, 2u);
  EXPECT_NE(err.message.find("mismatched"), std::string::npos) << err.message;
}

// Documents parsed one after another on a thread share the parser's memory:
// nothing of one (its encoding, a refusal, where it stopped) reaches the next.
TEST(Parse, EachDocumentStartsAfresh) {
  // The encoding is left undeclared on purpose. If ISO-8859-1 stayed in force from an earlier
  // document, C3 A9 would be read as two characters and come out as four bytes, so the value check
  // below would fail.
  const std::string good = "<a n=\"\xC3\xA9\">x</a>";
  // An ASSERT inside the lambda leaves only the lambda, not the test. That is enough to keep
  // Root() from being used after a failed parse, and the loop goes on to the next input.
  auto ExpectGood = [&](const std::string& after) {
    Document doc;
    ParseError err;
    ASSERT_EQ(Parse(good, doc, {}, &err), Status::kOk) << "after " << after << ": " << err.message;
    EXPECT_EQ(doc.Root()->attributes[0].value, "\xC3\xA9") << "after " << after;
  };
  for (const Hostile& h : HostileInputs()) {
    Document doc;
    EXPECT_EQ(Parse(h.xml, doc), h.expected) << h.what;
    ExpectGood(h.what);
  }
  Document doc;
  ASSERT_EQ(Parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a n=\"\xE9\"/>", doc),
            Status::kOk);
  ExpectGood("a Latin-1 document");
  ParseLimits shallow;
  shallow.max_depth = 1;
  EXPECT_EQ(Parse("<a><b/></a>", doc, shallow), Status::kTooDeep);
  ExpectGood("a parse stopped at a limit");
  // This document has five lines and parses well; the next one fails on its second line. A line
  // counter that kept running would report a number above 2.
  ASSERT_EQ(Parse("<a>\n\n\n\n</a>", doc), Status::kOk);
  ParseError err;
  EXPECT_EQ(Parse("<a>\n</b>", doc, {}, &err), Status::kMalformed);
  EXPECT_EQ(err.line, 2u);
}

TEST(Parse, BinaryElementsGiveBackTheirBytes) {
  struct Case {
    const char* xml;
    const char* bytes;
    // The size is stored beside the pointer because the expected bytes contain zeros, which would
    // end a C string early.
    std::size_t size;
  } cases[] = {
      {"<a kel.encoding=\"base64\"/>", "", 0},
      {"<a kel.encoding=\"base64\">AA==</a>", "\0", 1},
      {"<a kel.encoding=\"base64\">\n  AP8A\n  /w==\n</a>", "\0\xFF\0\xFF", 4},
      {"<a x=\"1\" kel.encoding=\"base64\"><![CDATA[QUJD]]></a>", "ABC", 3},
  };
  // Whitespace between and inside the lines of base64 is skipped: "AP8A" gives 00 FF 00 and "/w=="
  // gives FF. CDATA is accepted as the carrier, and an empty element is a binary of no bytes.
  for (const Case& c : cases) {
    Document doc;
    ASSERT_EQ(Parse(c.xml, doc), Status::kOk) << c.xml;
    const Node& a = *doc.Root();
    EXPECT_TRUE(a.binary) << c.xml;
    EXPECT_EQ(a.value, std::string(c.bytes, c.size)) << c.xml;
    EXPECT_TRUE(a.children.empty()) << c.xml;
    // The marker shows up as the node's binary flag and must not also appear as an attribute;
    // otherwise writing the tree again would meet a reserved name.
    for (const Attribute& at : a.attributes) EXPECT_NE(at.name, kBinaryMarker) << c.xml;
  }
  // Decoding is strict, so a byte string has one base64 form apart from whitespace. In "AB==" the
  // B leaves its low bits set beyond the single byte; dropping them would make it equal to "AA==".
  const char* bad[] = {
      "<a kel.encoding=\"base64\">A</a>",         // cut group
      "<a kel.encoding=\"base64\">AB=</a>",       // cut padding
      "<a kel.encoding=\"base64\">AB==AA==</a>",  // data after padding
      "<a kel.encoding=\"base64\">AB==</a>",      // padding over set bits
      "<a kel.encoding=\"base64\">A===</a>",      // too much padding
      "<a kel.encoding=\"base64\">QUJD-</a>",     // other alphabet
  };
  for (const char* xml : bad) {
    Document doc;
    EXPECT_EQ(Parse(xml, doc), Status::kBadBinary) << xml;
  }
}

}  // namespace
}  // namespace kelxml

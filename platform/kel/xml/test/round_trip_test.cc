/*
 * These tests send trees through WriteDocument and Parse and compare what comes back. One starts
 * from XML text and checks that both the tree and its second writing are stable; the others start
 * from trees built by hand, with random element content or awkward attribute values. MustParse and
 * MustWrite record a failure and still return, so a broken step is reported together with the
 * comparisons after it.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kelxml/parser.h"
#include "kelxml/writer.h"
#include "status_printer.h"

namespace kelxml {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. After a failure the caller goes on with whatever document Parse left.
Document MustParse(const std::string& xml) {
  Document doc;
  ParseError err;
  EXPECT_EQ(Parse(xml, doc, {}, &err), Status::kOk) << err.message << " in " << xml;
  return doc;
}

std::string MustWrite(const Document& doc) {
  std::string out;
  EXPECT_EQ(WriteDocument(doc, out), Status::kOk);
  return out;
}

// parse -> write -> parse gives the same tree, and writing it again gives the
// same text.
TEST(RoundTrip, ParsedDocumentsSurviveWriting) {
  // The samples hold forms that are easily lost. Character references put a tab, line ends and
  // quotes into an attribute, where a literal line end would be read as a space. The two CDATA
  // sections join into the text "]]>", which the writer must escape. A written CR is a reference,
  // while a raw CR LF becomes one LF.
  const char* docs[] = {
      "<a/>",
      "<?xml version=\"1.0\"?>\n<!--c--><?pi data?><r><!----></r><!--t-->",
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
      "  <SOAP-ENV:Body><dispatch><method>kastrin.tulvane.x</method>"
      "<params><Connection>-1</Connection><Name>a &lt;&amp;&gt; b</Name></params>"
      "</dispatch></SOAP-ENV:Body>\n</SOAP-ENV:Envelope>",
      "<a x=\"&#9;tab&#10;nl&#13;cr &quot;&apos;&lt;\" y='\"'>&#13;\r\n&#xD;\r</a>",
      "<a> lead<b/>mid<![CDATA[]]]]><![CDATA[>]]>tail </a>",
      "<a v=\"line\none\">\xF0\x9F\x98\x80\xEF\xBF\xBD\xE0\xA0\x80</a>",
      "<a kel.encoding=\"base64\">AAECAwQF/w==</a>",
      "<bin kel.encoding='base64'/>",
      "<x:a x:b=\"1\" xmlns:x=\"u\" xmlns=\"d\"><x:c/><c/></x:a>",
  };
  for (const char* xml : docs) {
    const Document first = MustParse(xml);
    const std::string text = MustWrite(first);
    const Document second = MustParse(text);
    // The written text need not match the source, since quoting and references may change. It is
    // the trees that must be equal, and the first writing that the second must repeat.
    EXPECT_EQ(first, second) << xml << "\n->\n" << text;
    EXPECT_EQ(MustWrite(second), text) << xml;
  }
}

// Any bytes an element holds, as text or as a binary, read back the same;
// text that XML can carry stays text.
TEST(RoundTrip, ElementContentOfAnyBytes) {
  const std::vector<std::string> careful = {"<", ">", "&", "\"", "'", "\r", "\n", "\r\n", "\t", " ",
                                            "]]>", "&amp;", "x", "\xC3\xA9", "\xE2\x82\xAC",
                                            "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"};
  // The first entry is built by count because the literal "\0" would convert to an empty string.
  // The others are control characters, broken or overlong UTF-8, a surrogate and U+FFFE.
  const std::vector<std::string> uncarried = {std::string(1, '\0'), "\x01", "\x1F", "\xFF",
                                              "\xC3", "\xED\xA0\x80", "\xEF\xBF\xBE",
                                              "\xC0\x80"};
  // The seed is fixed, so the round number in a failure message leads back to the same bytes when
  // the test is run again.
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> length(0, 48);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 600; ++round) {
    // Three kinds of content: careful characters only, careful characters
    // with one that XML cannot carry, and bytes of any value.
    const int kind = round % 3;
    std::string bytes;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) {
      if (kind == 2) {
        bytes.push_back(static_cast<char>(byte(rng)));
      } else {
        bytes += careful[byte(rng) % careful.size()];
      }
    }
    // The insertion point may fall inside a multi-byte character; the content is then still not
    // valid XML text. The string is also never empty for this kind.
    if (kind == 1) bytes.insert(bytes.size() / 2, uncarried[byte(rng) % uncarried.size()]);
    for (const bool binary : {false, true}) {
      Document doc;
      Node e = Node::Element("v");
      e.binary = binary;
      if (binary) {
        e.value = bytes;
      } else if (!bytes.empty()) {
        e.children.push_back(Node::Text(bytes));
      }
      doc.children.push_back(e);
      const Document back = MustParse(MustWrite(doc));
      const Node& v = *back.Root();
      // Text that XML cannot carry comes back as a binary, so the flag of the node read, not the
      // one written, decides where the bytes are. An empty element has neither a child nor bytes.
      const std::string got = v.binary ? v.value : (v.children.empty() ? "" : v.children[0].value);
      ASSERT_EQ(got, bytes) << "round " << round << (binary ? " binary" : " text");
      EXPECT_LE(v.children.size(), 1u);
      // Careful content must keep the form it was given, and content with an uncarried character
      // must turn into a binary even when given as text. Random bytes may be either, so for them
      // only the bytes are compared.
      if (kind == 0) EXPECT_EQ(v.binary, binary) << "round " << round;
      if (kind == 1) EXPECT_TRUE(v.binary) << "round " << round;
    }
  }
}

// The tree writer's attribute escaping, against the parser's normalisation.
TEST(RoundTrip, AttributeValuesKeepEveryCharacter) {
  Document doc;
  Node e = Node::Element("e");
  // A raw tab or line end in an attribute would be read back as a space, so this value survives
  // only if the writer emits references for them.
  e.attributes = {{"a", " \t\n\r  two  spaces \r\n"}, {"b", "&<>\"'"}, {"c", ""}};
  doc.children.push_back(e);
  EXPECT_EQ(MustParse(MustWrite(doc)), doc);
}

}  // namespace
}  // namespace kelxml

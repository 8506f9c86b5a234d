// KelXMLParser and KelDOMWriter over the XML core: round trips, names kept as
// written, bytes that are not text, and hostile input.
#include <gtest/gtest.h>

#include <string>

#include "kel/kel.h"

namespace {

// Parse() puts text into a binary and runs the parser over it; Write() serializes a node into a
// new binary and returns its bytes. Most tests chain the two and compare text, or check that
// refused input gives an empty document. Two larger tables cover KelTakeWrittenTree(), which hands
// back the tree a binary was written from, and KelWatchTree(), whose stamp KelTreeUnchangedSince()
// checks later. Both run one change per row on a freshly parsed tree, so no row sees the effect of
// another.
KelDOMDocument Parse(const std::string& text) {
  KelBinary b(KelGetObject(0x40001, 0));
  // The size is passed explicitly so that a zero byte inside the text reaches the parser. The
  // const_cast is there because write() takes a pointer to non-const bytes.
  b.write(reinterpret_cast<signed char*>(const_cast<char*>(text.data())), 0,
          static_cast<int>(text.size()));
  // Rewinds the binary; the parser then starts at the first byte.
  b.close();
  KelXMLParser parser(KelGetObject(0x40035, 0));
  return parser.buildObjects(b);
}

std::string Write(KelDOMNode node) {
  KelDOMWriter writer(KelGetObject(0x4011F, 0));
  KelIOStream out = KelBinary(KelGetObject(0x40001, 0));
  // EXPECT and not ASSERT, since a failing ASSERT returns without a value and does not compile in
  // a function that returns a string.
  EXPECT_EQ(writer.serializeAsXML(node, out), 0);
  out.close();
  std::string text(static_cast<size_t>(out.length()), '\0');
  out.read(reinterpret_cast<signed char*>(text.data()), 0, out.length());
  return text;
}

const char kEnvelope[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body><dispatch><method>kastrin.tulvane.connmgr.login</method>"
    "<params xmlns:CM=\"cm.dtd\"><CM:UserName>adm &amp; &lt;x&gt;</CM:UserName>"
    "<Connection>7</Connection></params></dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>";

TEST(Xml, ParsesNamesAsWrittenAndRoundTrips) {
  KelDOMDocument doc = Parse(kEnvelope);
  ASSERT_TRUE(doc != nullptr);
  KelDOMElement root = doc.getDocumentElement();
  EXPECT_TRUE(root.getNodeName().equals(KelString("SOAP-ENV:Envelope")));
  EXPECT_TRUE(root.getAttribute(KelString("xmlns:SOAP-ENV")) != nullptr);
  // Lookups use the name with its prefix, exactly as it stands in the text.
  KelDOMElement params =
      root.get(KelString("SOAP-ENV:Body")).get(KelString("dispatch")).get(KelString("params"));
  // The escapes are undone on reading: adm &amp; &lt;x&gt; becomes adm & <x>.
  EXPECT_TRUE(params.get(KelString("CM:UserName")).getString().equals(KelString("adm & <x>")));
  EXPECT_EQ(params.get(KelString("Connection")).getInteger(), 7);

  // The second writing is compared with the first and not with kEnvelope, so the writer may choose
  // its own form as long as that form is stable.
  std::string once = Write(root);
  KelDOMDocument again = Parse(once);
  ASSERT_TRUE(again != nullptr);
  EXPECT_EQ(Write(again.getDocumentElement()), once);
}

TEST(Xml, TextWrittenInTwoPiecesParsesAsOne) {
  KelBinary b(KelGetObject(0x40001, 0));
  // This piece ends with Kel and Services still open, and the next one closes them. Neither is
  // well formed alone, so the parse works only if the second write() appends.
  b.write(KelString("<?xml version=\"1.0\"?><Kel dt=\"Configuration\"><Services dt=\"Services\">"
                    "<Envelix dt=\"Service\"><Name>KEL SOAP Server</Name></Envelix>"));
  b.write(KelString("<Kelbase dt=\"Service\"><Preload/></Kelbase></Services></Kel>"));
  b.close();
  KelXMLParser parser(KelGetObject(0x40035, 0));
  KelDOMDocument doc = parser.buildObjects(b);
  ASSERT_TRUE(doc != nullptr);
  KelDOMElement root = doc.getDocumentElement();
  EXPECT_TRUE(root.get(KelString("Services")).get(KelString("Kelbase")) != nullptr);
  // The removed root comes back as a node that keeps its whole subtree, while the document is left
  // without a root.
  KelDOMNode detached = doc.removeChild(root);
  EXPECT_TRUE(doc.getDocumentElement() == nullptr);
  EXPECT_TRUE(KelDOMElement(detached).get(KelString("Services")) != nullptr);
}

TEST(Xml, BytesThatAreNotTextReadBackUnchanged) {
  KelDOMElement reply(KelGetObject(0x40010, 0));
  reply.setNodeName(KelString("reply"));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"Latin1", std::string("caf\xe9", 4)},
      {"WithNul", std::string("a\0b", 3)},
      {"Control", std::string("\x01\x02", 2)},
      {"Utf8", std::string("\xc3\xa9t\xc3\xa9")},
  };
  // Each value becomes a child under its own name. Latin1 ends in a cut-off UTF-8 sequence,
  // WithNul is 3 bytes with a zero in the middle, Control holds characters XML 1.0 forbids, and
  // Utf8 is valid text of 5 bytes.
  for (const Case& c : cases) {
    KelBinary b(KelGetObject(0x40001, 0));
    b.setNodeName(KelString(c.name));
    b.write(reinterpret_cast<signed char*>(const_cast<char*>(c.bytes.data())), 0,
            static_cast<int>(c.bytes.size()));
    b.close();
    reply.set(b);
  }
  std::string text = Write(reply);
  // The raw bytes must not appear in the output, as XML 1.0 allows neither of them. The writer has
  // to carry them in another form that reading back undoes.
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.find('\x01'), std::string::npos);
  KelDOMDocument doc = Parse(text);
  ASSERT_TRUE(doc != nullptr) << text;
  for (const Case& c : cases) {
    KelBinary back(doc.getDocumentElement().get(KelString(c.name)));
    ASSERT_TRUE(back != nullptr) << c.name;
    std::string got(static_cast<size_t>(back.length()), '\0');
    back.read(reinterpret_cast<signed char*>(got.data()), 0, back.length());
    EXPECT_EQ(got, c.bytes) << c.name;
  }
}

// A binary that serializeAsXML wrote from an element keeps that element for a
// reader that would parse the text again: handed over once, and only while
// neither the binary nor any node of the tree changed, for a tree of plain
// elements and text written into an empty binary.
TEST(Xml, AWrittenTreeIsTakenOnceAndOnlyWhileNothingChanged) {
  const std::string text = "<r a=\"1\"><b>x</b><c><d>y</d></c></r>";
  // change runs between writing the tree and asking for it back; taken says whether the tree must
  // still be handed over. The lambdas capture nothing, which lets them convert to a plain function
  // pointer.
  struct Case {
    const char* name;
    void (*change)(KelDOMElement& root, KelBinary& bin);
    bool taken;
  };
  const Case cases[] = {
      {"unchanged", [](KelDOMElement&, KelBinary&) {}, true},
      {"rewound and read", [](KelDOMElement&, KelBinary& bin) {
         signed char buf[4];
         bin.read(buf, 0, 4);
         // Reading and rewinding move the position but leave the bytes alone, so the tree is still
         // handed over.
         bin.close();
       }, true},
      {"bytes written after", [](KelDOMElement&, KelBinary& bin) {
         // One space after the root would parse to the same tree, yet any write() to the binary
         // ends the link.
         bin.write(KelString(" "));
       }, false},
      {"text of a deep node", [](KelDOMElement& r, KelBinary&) {
         r.get(KelString("c")).get(KelString("d")).setString(KelString("z"));
       }, false},
      {"attribute of the root", [](KelDOMElement& r, KelBinary&) {
         r.setAttribute(KelString("a"), KelString("2"));
       }, false},
      {"child removed", [](KelDOMElement& r, KelBinary&) {
         KelDOMNode b(r.get(KelString("b")));
         r.removeChild(b);
       }, false},
      {"child added deep", [](KelDOMElement& r, KelBinary&) {
         KelDOMElement(r.get(KelString("c"))).set(KelString("e"));
       }, false},
      {"node renamed", [](KelDOMElement& r, KelBinary&) {
         r.get(KelString("b")).setNodeName(KelString("bb"));
       }, false},
      {"written again elsewhere", [](KelDOMElement& r, KelBinary&) {
         // Nothing in the tree changes here, but writing it a second time is enough for the first
         // binary to lose it.
         KelBinary other(KelGetObject(0x40001, 0));
         KelDOMNode node(r);
         KelDOMWriter(KelGetObject(0x4011F, 0)).serializeAsXML(node, other);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelDOMDocument doc = Parse(text);
    KelDOMElement root = doc.getDocumentElement();
    KelBinary bin(KelGetObject(0x40001, 0));
    KelDOMNode node(root);
    ASSERT_EQ(KelDOMWriter(KelGetObject(0x4011F, 0)).serializeAsXML(node, bin), 0);
    c.change(root, bin);
    KelDOMElement taken = KelTakeWrittenTree(bin);
    EXPECT_EQ(taken != nullptr, c.taken);
    if (c.taken) {
      // Compares the objects themselves: the very element that was written must come back, not an
      // equal copy.
      EXPECT_TRUE(taken.getRealKelObj() == root.getRealKelObj());
      EXPECT_TRUE(KelTakeWrittenTree(bin) == nullptr);  // once
    }
  }
  // Not kept: written into a binary that held bytes, or a tree with other
  // nodes than elements and text.
  for (const char* tree : {"<r><!-- c --></r>", "<r><?p x?></r>"}) {
    KelDOMDocument doc = Parse(tree);
    KelBinary bin(KelGetObject(0x40001, 0));
    KelDOMNode node(doc.getDocumentElement());
    KelDOMWriter(KelGetObject(0x4011F, 0)).serializeAsXML(node, bin);
    EXPECT_TRUE(KelTakeWrittenTree(bin) == nullptr) << tree;
  }
  {
    // The tree is otherwise plain; the attached binary alone keeps it from being handed over.
    KelDOMDocument doc = Parse(text);
    KelDOMElement root = doc.getDocumentElement();
    KelBinary inner(KelGetObject(0x40001, 0));
    inner.setNodeName(KelString("bytes"));
    inner.write(KelString("x"));
    root.set(inner);  // a stream in the tree
    KelBinary bin(KelGetObject(0x40001, 0));
    KelDOMNode node(root);
    KelDOMWriter(KelGetObject(0x4011F, 0)).serializeAsXML(node, bin);
    EXPECT_TRUE(KelTakeWrittenTree(bin) == nullptr);
  }
  KelDOMDocument doc = Parse(text);
  KelBinary used(KelGetObject(0x40001, 0));
  // These bytes come before the tree's text, so the binary's content as a whole is not what the
  // tree was written as.
  used.write(KelString("<x/>"));
  KelDOMNode node(doc.getDocumentElement());
  KelDOMWriter(KelGetObject(0x4011F, 0)).serializeAsXML(node, used);
  EXPECT_TRUE(KelTakeWrittenTree(used) == nullptr);
  // An element that is no binary, and an empty wrapper, are both accepted as arguments and give an
  // empty result.
  KelDOMElement plain(KelGetObject(0x40010, 0));
  EXPECT_TRUE(KelTakeWrittenTree(plain) == nullptr);
  EXPECT_TRUE(KelTakeWrittenTree(KelDOMElement()) == nullptr);
}

// A watched tree answers, without a copy, whether anything in it changed.
TEST(Xml, AWatchedTreeTellsWhetherItChanged) {
  const char* text = "<r a=\"1\"><b>x</b><c><d>y</d></c></r>";
  // unchanged is the expected answer of KelTreeUnchangedSince() after change has run on the
  // watched tree. Reading keeps the stamp valid, while watching the same tree again replaces it,
  // so the older stamp then fails.
  struct Case {
    const char* name;
    void (*change)(KelDOMElement& root);
    bool unchanged;
  };
  const Case cases[] = {
      {"nothing", [](KelDOMElement&) {}, true},
      {"read only", [](KelDOMElement& r) { r.get(KelString("c")).get(KelString("d")).getString(); },
       true},
      {"text of a deep node",
       [](KelDOMElement& r) { r.get(KelString("c")).get(KelString("d")).setString(KelString("z")); },
       false},
      {"attribute of the root",
       [](KelDOMElement& r) { r.setAttribute(KelString("a"), KelString("2")); }, false},
      {"child added deep",
       [](KelDOMElement& r) { KelDOMElement(r.get(KelString("c"))).set(KelString("e")); }, false},
      {"watched again", [](KelDOMElement& r) { EXPECT_NE(KelWatchTree(r), 0u); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The document wrapper is a temporary that ends with this statement; root alone keeps the tree
    // alive.
    KelDOMElement root = Parse(text).getDocumentElement();
    uint64_t stamp = KelWatchTree(root);
    // 0 means that the tree is not watched, so going on with it would test nothing.
    ASSERT_NE(stamp, 0u);
    c.change(root);
    EXPECT_EQ(KelTreeUnchangedSince(root, stamp), c.unchanged);
    // The stamp is the tree's own: another tree never passes with it.
    EXPECT_FALSE(KelTreeUnchangedSince(Parse(text).getDocumentElement(), stamp));
  }
  // Not watched: a tree with a comment, an empty wrapper.
  EXPECT_EQ(KelWatchTree(Parse("<r><!-- c --></r>").getDocumentElement()), 0u);
  EXPECT_EQ(KelWatchTree(KelDOMElement()), 0u);
  // A nonzero stamp is used so that the refusal does not rest on the value 0.
  EXPECT_FALSE(KelTreeUnchangedSince(KelDOMElement(), 1));
}

TEST(Xml, HostileInputGivesAnEmptyDocument) {
  std::string deep;
  // 5000 nested elements, all properly closed: this text is well formed, so it is refused for its
  // depth and not for its syntax.
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  for (int i = 0; i < 5000; ++i) deep += "</a>";
  // Not all rows are broken XML. The long attribute, 2 << 20 = 2097152 characters, is well formed.
  // In the first DOCTYPE row y stands for four times xx, only 8 characters, so the refusal does
  // not depend on a large expansion. The explicit 8 in the last row counts 3 + 1 + 4 bytes and
  // keeps the zero inside the string.
  const std::string cases[] = {
      "",
      "<a>",
      "<a></b>",
      "<a>text</a><b/>",
      "not xml at all",
      "<!DOCTYPE a [<!ENTITY x \"xx\"><!ENTITY y \"&x;&x;&x;&x;\">]><a>&y;</a>",
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
      "<a>&undefined;</a>",
      deep,
      "<a v=\"" + std::string(2u << 20, 'x') + "\"/>",
      std::string("<a>\xff\xfe</a>"),
      std::string("<a>\0</a>", 8),
  };
  for (const std::string& c : cases) {
    // Cutting the text to 60 characters keeps a failure message readable for the deep and the long
    // rows.
    EXPECT_TRUE(Parse(c) == nullptr) << c.substr(0, 60);
  }
}

TEST(Xml, UnwritableNamesWriteNothing) {
  KelDOMElement bad(KelGetObject(0x40010, 0));
  // The element takes the name without complaint; the refusal comes from the writer.
  bad.setNodeName(KelString("no spaces allowed"));
  KelDOMWriter writer(KelGetObject(0x4011F, 0));
  KelIOStream out = KelBinary(KelGetObject(0x40001, 0));
  EXPECT_NE(writer.serializeAsXML(bad, out), 0);
  // The length is checked as well as the result, so that a failed call cannot leave half a tag in
  // the stream.
  out.close();
  EXPECT_EQ(out.length(), 0);
}

}  // namespace

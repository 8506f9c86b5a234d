// Parse + serialise of a 2 KB SOAP envelope and of a 1 MB document through the
// object library, and expat reading the same bytes with empty handlers (the
// floor that the library's parser stands on).
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "kel/kel.h"

namespace {

std::string Envelope() {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><dispatch><method>kastrin.tulvane.mendrel.repairLocalDatabase</method>"
      "<params xmlns:TVR=\"tvr.dtd\"><Connection>17</Connection>";
  // Options are added until the text reaches 1,900 bytes. Each is at most 57 bytes and the closing
  // tags take 56, so the envelope ends just under or over 2,000 bytes. The &amp; in every value
  // gives the parser an entity to decode.
  for (int i = 0; s.size() < 1900; ++i) {
    s += "<TVR:Option name=\"opt" + std::to_string(i) + "\">value &amp; more " +
         std::to_string(i) + "</TVR:Option>";
  }
  return s + "</params></dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string Large() {
  std::string s = "<?xml version=\"1.0\"?><records>";
  // Stops at the first record that reaches 1,048,576 bytes, which takes roughly 8,900 records.
  for (int i = 0; s.size() < (1u << 20); ++i) {
    s += "<record id=\"" + std::to_string(i) + "\" kind=\"entry\"><name>Entry " +
         std::to_string(i) + "</name><value>" + std::string(40, 'v') + "</value></record>";
  }
  return s + "</records>";
}

KelBinary ToBinary(const std::string& text) {
  KelBinary b(KelGetObject(0x40001, 0));
  // The write call takes a mutable signed char pointer and an int length, hence the casts; the int
  // is ample for texts of about 1 MiB.
  b.write(reinterpret_cast<signed char*>(const_cast<char*>(text.data())), 0,
          static_cast<int>(text.size()));
  b.close();
  return b;
}

void ParseAndWrite(benchmark::State& state, const std::string& text) {
  KelBinary input = ToBinary(text);
  // Parser, writer and input are made once, outside the timed loop, so their setup is not part of
  // the result.
  KelXMLParser parser(KelGetObject(0x40035, 0));
  KelDOMWriter writer(KelGetObject(0x4011F, 0));
  for (auto _ : state) {
    input.close();
    KelDOMDocument doc = parser.buildObjects(input);
    KelDOMElement root = doc.getDocumentElement();
    // A new output for each pass keeps one pass's text from adding to the next one's length. It is
    // made and released inside the loop, as the document is, so both costs are timed.
    KelIOStream out = KelBinary(KelGetObject(0x40001, 0));
    writer.serializeAsXML(root, out);
    benchmark::DoNotOptimize(out.length());
  }
  // Counts the input bytes only, not those written, so the rate compares directly with the
  // parse-only and expat runs on the same text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

// Same loop without the writer; the time it falls short of ParseAndWrite is roughly the cost of
// serialising.
void ParseOnly(benchmark::State& state, const std::string& text) {
  KelBinary input = ToBinary(text);
  KelXMLParser parser(KelGetObject(0x40035, 0));
  for (auto _ : state) {
    KelDOMDocument doc = parser.buildObjects(input);
    benchmark::DoNotOptimize(doc.getDocumentElement().getLength());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

void Expat(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // An expat parser cannot take a second document once it has had its final chunk, so each pass
    // creates and frees one, and that cost is in the figure.
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetElementHandler(p, [](void*, const XML_Char*, const XML_Char**) {},
                          [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
    // The whole text goes in as a single chunk, and the last argument, 1, marks it as final.
    benchmark::DoNotOptimize(XML_Parse(p, text.data(), static_cast<int>(text.size()), 1));
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

// Walks the children of one parsed element with getFirstChild/getNextSibling,
// as the services read an envelope's parameters; the rate per child should
// not fall as the children grow in number.
void BM_SiblingWalk(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string text = "<params>";
  // For a count of 3 the text is <params><v/><v/><v/></params>, with no white space between the
  // tags that could become extra nodes.
  for (std::size_t i = 0; i < count; ++i) text += "<v/>";
  text += "</params>";
  KelBinary input = ToBinary(text);
  KelXMLParser parser(KelGetObject(0x40035, 0));
  KelDOMDocument doc = parser.buildObjects(input);
  KelDOMElement root = doc.getDocumentElement();
  for (auto _ : state) {
    std::size_t seen = 0;
    for (KelDOMNode n = root.getFirstChild(); n != nullptr; n = n.getNextSibling()) ++seen;
    // A walk that ended early would look fast, so a wrong count turns the run into an error.
    if (seen != count) state.SkipWithError("the walk missed children");
  }
  // Counting children rather than walks makes the two sizes comparable: if each step searched from
  // the first child, the rate would drop about a hundredfold from 1,000 to 100,000 children.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

// The text is built on the first call and kept for the life of the program. The callers fetch it
// before their timed loop starts, so building it is never measured.
const std::string& Small() {
  static const std::string s = Envelope();
  return s;
}
const std::string& Big() {
  static const std::string s = Large();
  return s;
}

void BM_Envelope_ParseWrite(benchmark::State& s) { ParseAndWrite(s, Small()); }
void BM_Envelope_Parse(benchmark::State& s) { ParseOnly(s, Small()); }
void BM_Envelope_Expat(benchmark::State& s) { Expat(s, Small()); }
void BM_1MB_ParseWrite(benchmark::State& s) { ParseAndWrite(s, Big()); }
void BM_1MB_Parse(benchmark::State& s) { ParseOnly(s, Big()); }
void BM_1MB_Expat(benchmark::State& s) { Expat(s, Big()); }

BENCHMARK(BM_Envelope_ParseWrite);
BENCHMARK(BM_Envelope_Parse);
BENCHMARK(BM_Envelope_Expat);
BENCHMARK(BM_1MB_ParseWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_1MB_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_1MB_Expat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiblingWalk)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

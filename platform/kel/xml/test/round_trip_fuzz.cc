// Fuzz target: any input that parses must write and parse back to the same
// tree, and its writing must be stable; any input used as element content or
// as a binary must come back as the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelxml/parser.h"
#include "kelxml/writer.h"

namespace {
using kelxml::Document;
using kelxml::Node;
using kelxml::Status;

void Check(bool ok) {
  if (!ok) std::abort();
}

void ParsedRoundTrip(std::string_view input) {
  Document first;
  if (Parse(input, first) != Status::kOk) {
    Check(first.children.empty());
    return;
  }
  std::string text;
  Check(WriteDocument(first, text) == Status::kOk);
  Document second;
  Check(Parse(text, second) == Status::kOk);
  Check(first == second);
  std::string again;
  Check(WriteDocument(second, again) == Status::kOk);
  Check(again == text);
}

void ContentRoundTrip(std::string_view input) {
  for (const bool binary : {false, true}) {
    Document doc;
    Node e = Node::Element("v");
    e.binary = binary;
    if (binary) {
      e.value = std::string(input);
    } else if (!input.empty()) {
      e.children.push_back(Node::Text(std::string(input)));
    }
    doc.children.push_back(std::move(e));
    std::string text;
    Check(WriteDocument(doc, text) == Status::kOk);
    Document back;
    Check(Parse(text, back) == Status::kOk);
    const Node& v = *back.Root();
    const std::string got = v.binary ? v.value : (v.children.empty() ? "" : v.children[0].value);
    Check(got == input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ParsedRoundTrip(input);
  // Most random inputs are not documents; as the content of a root element
  // far more of them parse, which takes the fuzzer into text, references,
  // CDATA and markup sooner.
  ParsedRoundTrip("<r>" + std::string(input) + "</r>");
  ContentRoundTrip(input);
  return 0;
}

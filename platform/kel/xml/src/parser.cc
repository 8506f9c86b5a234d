#include "kelxml/parser.h"

#include <expat.h>
#include <sys/random.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base64.h"
#include "kelxml/writer.h"
#include "text_rules.h"

namespace kelxml {
namespace {

// Receives expat's callbacks and grows the tree. Every callback checks the
// limits and stops the parser at the first fault, so whatever expat has seen
// so far is never handed out.
class Builder {
 public:
  Builder(XML_Parser parser, const ParseLimits& limits, Document& doc)
      : parser_(parser), limits_(limits), doc_(doc) {}

  Status status() const { return status_; }
  const char* reason() const { return reason_; }

  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<Builder*>(self)->Guard([&](Builder& b) { b.Start(name, atts); });
  }
  static void XMLCALL OnEnd(void* self, const XML_Char*) {
    static_cast<Builder*>(self)->Guard([](Builder& b) { b.End(); });
  }
  static void XMLCALL OnText(void* self, const XML_Char* s, int len) {
    static_cast<Builder*>(self)->Guard([&](Builder& b) { b.Text(s, static_cast<std::size_t>(len)); });
  }
  static void XMLCALL OnComment(void* self, const XML_Char* s) {
    static_cast<Builder*>(self)->Guard([&](Builder& b) { b.Leaf(NodeKind::kComment, {}, s); });
  }
  static void XMLCALL OnInstruction(void* self, const XML_Char* target, const XML_Char* data) {
    static_cast<Builder*>(self)->Guard(
        [&](Builder& b) { b.Leaf(NodeKind::kProcessingInstruction, target, data); });
  }
  static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                int) {
    static_cast<Builder*>(self)->Stop(Status::kDoctype, "document type declarations are refused");
  }
  static void XMLCALL OnEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
    static_cast<Builder*>(self)->Stop(Status::kDoctype, "entity declarations are refused");
  }
  static void XMLCALL OnSkippedEntity(void* self, const XML_Char*, int) {
    static_cast<Builder*>(self)->Stop(Status::kMalformed, "undefined entity");
  }

 private:
  template <typename F>
  void Guard(F&& f) {
    if (status_ != Status::kOk) return;
    try {
      f(*this);
    } catch (...) {  // only allocation can throw here; it must not unwind through expat
      Stop(Status::kNoMemory, "out of memory");
    }
  }

  void Stop(Status status, const char* reason) {
    if (status_ != Status::kOk) return;
    status_ = status;
    reason_ = reason;
    XML_StopParser(parser_, XML_FALSE);
  }

  bool CountNode() {
    if (++nodes_ > limits_.max_nodes) {
      Stop(Status::kTooLarge, "too many nodes");
      return false;
    }
    return true;
  }

  static bool HasBinaryMarker(const XML_Char** atts) {
    for (std::size_t i = 0; atts[i] != nullptr; i += 2) {
      if (kBinaryMarker == atts[i]) return true;
    }
    return false;
  }

  std::vector<Node>& Siblings() { return open_.empty() ? doc_.children : open_.back()->children; }

  // Names as a namespace-aware reader needs them ("<:x>", "<a:b:c>" and
  // "<xmlns:x>" are well-formed XML 1.0 but no such reader takes them), so
  // that nothing read here is echoed into text that clients cannot read.
  static bool IsElementName(const XML_Char* name) {
    return detail::IsQualifiedName(name) && std::strncmp(name, "xmlns:", 6) != 0;
  }
  // The declarations such a reader refuses too: the xmlns prefix declared,
  // the xml prefix bound elsewhere or another prefix (or the default) bound
  // to either reserved name, and a prefix bound to nothing.
  static bool IsAllowedDeclaration(const XML_Char* name, const XML_Char* value) {
    static constexpr char kXmlName[] = "http://www.w3.org/XML/1998/namespace";
    static constexpr char kXmlnsName[] = "http://www.w3.org/2000/xmlns/";
    const bool reserved_value =
        std::strcmp(value, kXmlName) == 0 || std::strcmp(value, kXmlnsName) == 0;
    if (std::strcmp(name, "xmlns") == 0) return !reserved_value;
    if (std::strncmp(name, "xmlns:", 6) != 0) return true;
    const XML_Char* prefix = name + 6;
    if (std::strcmp(prefix, "xmlns") == 0 || *value == '\0') return false;
    if (std::strcmp(prefix, "xml") == 0) return std::strcmp(value, kXmlName) == 0;
    return !reserved_value;
  }
  static bool HasAttributeNames(const XML_Char** atts) {
    for (std::size_t i = 0; atts[i] != nullptr; i += 2) {
      if (!detail::IsQualifiedName(atts[i]) || !IsAllowedDeclaration(atts[i], atts[i + 1]))
        return false;
    }
    return true;
  }

  void Start(const XML_Char* name, const XML_Char** atts) {
    if (!open_.empty() && open_.back()->binary) {
      return Stop(Status::kBadBinary, "element inside a binary element");
    }
    if (open_.size() >= limits_.max_depth) return Stop(Status::kTooDeep, "nesting too deep");
    if (!IsElementName(name) || !HasAttributeNames(atts)) {
      return Stop(Status::kMalformed, "a name that is not namespace-well-formed");
    }
    if (!CountNode()) return;
    std::size_t count = 0;
    while (atts[count] != nullptr) count += 2;
    // Checked before anything is copied. The marker is not one of the node's
    // attributes, so a tree at the limit is written and read back.
    const std::size_t attributes = count / 2 - (HasBinaryMarker(atts) ? 1 : 0);
    if (attributes > limits_.max_attributes) return Stop(Status::kTooLarge, "too many attributes");
    Node& node = Siblings().emplace_back();
    node.name = name;
    node.attributes.reserve(attributes);
    for (std::size_t i = 0; i < count; i += 2) {
      const std::size_t value_size = std::strlen(atts[i + 1]);
      if (value_size > limits_.max_attribute_bytes) {
        return Stop(Status::kTooLarge, "attribute value too large");
      }
      if (kBinaryMarker == atts[i]) {
        if (std::strcmp(atts[i + 1], "base64") != 0) {
          return Stop(Status::kBadBinary, "unknown binary encoding");
        }
        node.binary = true;
        continue;
      }
      node.attributes.push_back({atts[i], std::string(atts[i + 1], value_size)});
    }
    open_.push_back(&node);
  }

  void End() {
    Node& node = *open_.back();
    if (node.binary) {
      // The content gathered so far is the base64 text; swap it for the bytes.
      if (!detail::DecodeBase64(node.value, scratch_)) {
        return Stop(Status::kBadBinary, "bad base64 in a binary element");
      }
      node.value.swap(scratch_);
    }
    open_.pop_back();
  }

  void Text(const XML_Char* s, std::size_t len) {
    if (open_.empty()) return;  // expat reports no character data outside the root
    Node& parent = *open_.back();
    if (parent.binary) {
      parent.value.append(s, len);
      return;
    }
    // expat splits one run of text at lines, references and buffer ends: merge.
    if (parent.children.empty() || parent.children.back().kind != NodeKind::kText) {
      if (!CountNode()) return;
      parent.children.emplace_back().kind = NodeKind::kText;
    }
    parent.children.back().value.append(s, len);
  }

  void Leaf(NodeKind kind, const XML_Char* name, const XML_Char* value) {
    if (!open_.empty() && open_.back()->binary) {
      return Stop(Status::kBadBinary, "markup inside a binary element");
    }
    // No colon in an instruction's target, as namespaces require.
    if (name != nullptr && std::strchr(name, ':') != nullptr) {
      return Stop(Status::kMalformed, "a name that is not namespace-well-formed");
    }
    if (!CountNode()) return;
    Node& node = Siblings().emplace_back();
    node.kind = kind;
    if (name != nullptr) node.name = name;
    node.value = value;
  }

  XML_Parser parser_;
  const ParseLimits& limits_;
  Document& doc_;
  std::vector<Node*> open_;  // open elements; each is the last child of the one below
  std::size_t nodes_ = 0;
  std::string scratch_;
  Status status_ = Status::kOk;
  const char* reason_ = "";
};

// Making an expat parser allocates its tables and buffers, and freeing it
// gives them back: a dozen allocations per document. Each thread keeps one
// parser between documents instead and resets it (XML_ParserReset keeps the
// memory and clears the handlers and all state). A parser that read a large
// document is freed rather than kept, so that no thread holds on to a large
// buffer; a parse nested in another one (none is known) gets its own.
constexpr std::size_t kKeepParserUpTo = 64 * 1024;

struct IdleParser {
  XML_Parser parser = nullptr;
  ~IdleParser() {
    if (parser != nullptr) XML_ParserFree(parser);
  }
};
thread_local IdleParser t_idle_parser;

XML_Parser TakeParser() {
  XML_Parser p = t_idle_parser.parser;
  t_idle_parser.parser = nullptr;
  if (p != nullptr && XML_ParserReset(p, nullptr) == XML_TRUE) return p;
  if (p != nullptr) XML_ParserFree(p);
  return XML_ParserCreate(nullptr);
}

// Gives the parser back to the thread when the parse ends.
struct ParserCloser {
  XML_Parser p;
  std::size_t document_bytes;
  ~ParserCloser() {
    if (t_idle_parser.parser == nullptr && document_bytes <= kKeepParserUpTo) {
      t_idle_parser.parser = p;
    } else {
      XML_ParserFree(p);
    }
  }
};

// Left to itself, expat asks the kernel for a fresh hash salt with every
// parser, a system call per request. Each thread asks once for a secret
// and derives a distinct salt per parser from it (splitmix64), which an
// outsider can guess no better. 0 (no secret to be had) leaves expat to draw
// its own.
unsigned long NextHashSalt() {
  struct Secret {
    bool drawn = false;
    uint64_t state = 0;
  };
  thread_local Secret secret;
  if (!secret.drawn) {
    if (getrandom(&secret.state, sizeof secret.state, 0) != sizeof secret.state) return 0;
    secret.drawn = true;
  }
  uint64_t z = (secret.state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<unsigned long>(z ^ (z >> 31));
}

void Report(ParseError* error, Status status, XML_Parser p, const char* message) {
  if (error == nullptr) return;
  error->status = status;
  error->line = p != nullptr ? static_cast<unsigned long>(XML_GetCurrentLineNumber(p)) : 0;
  error->column = p != nullptr ? static_cast<unsigned long>(XML_GetCurrentColumnNumber(p)) : 0;
  try {
    error->message = message;
  } catch (...) {
    error->message.clear();
  }
}

Status ParseInto(std::string_view bytes, Document& out, const ParseLimits& limits,
                 ParseError* error) {
  if (bytes.size() > limits.max_document_bytes) {
    Report(error, Status::kTooLarge, nullptr, "document too large");
    return Status::kTooLarge;
  }
  XML_Parser p = TakeParser();
  if (p == nullptr) {
    Report(error, Status::kNoMemory, nullptr, "out of memory");
    return Status::kNoMemory;
  }
  ParserCloser closer{p, bytes.size()};
  XML_SetHashSalt(p, NextHashSalt());
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  Builder builder(p, limits, out);
  XML_SetUserData(p, &builder);
  XML_SetElementHandler(p, &Builder::OnStart, &Builder::OnEnd);
  XML_SetCharacterDataHandler(p, &Builder::OnText);
  XML_SetCommentHandler(p, &Builder::OnComment);
  XML_SetProcessingInstructionHandler(p, &Builder::OnInstruction);
  XML_SetStartDoctypeDeclHandler(p, &Builder::OnDoctype);
  XML_SetEntityDeclHandler(p, &Builder::OnEntityDecl);
  XML_SetSkippedEntityHandler(p, &Builder::OnSkippedEntity);

  // expat takes an int length; feed larger inputs in pieces.
  constexpr std::size_t kPiece = INT_MAX / 2;
  std::size_t done = 0;
  XML_Status result = XML_STATUS_OK;
  do {
    const std::size_t n = std::min(kPiece, bytes.size() - done);
    const bool last = done + n == bytes.size();
    result = XML_Parse(p, bytes.data() + done, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    done += n;
  } while (result == XML_STATUS_OK && done < bytes.size());

  if (builder.status() != Status::kOk) {
    Report(error, builder.status(), p, builder.reason());
    return builder.status();
  }
  if (result != XML_STATUS_OK) {
    const XML_Error code = XML_GetErrorCode(p);
    const Status status = code == XML_ERROR_NO_MEMORY ? Status::kNoMemory : Status::kMalformed;
    Report(error, status, p, XML_ErrorString(code));
    return status;
  }
  if (out.Root() == nullptr) {  // expat refuses this itself; kept as a guard
    Report(error, Status::kMalformed, p, "no root element");
    return Status::kMalformed;
  }
  return Status::kOk;
}

}  // namespace

Status Parse(std::string_view bytes, Document& out, const ParseLimits& limits,
             ParseError* error) noexcept {
  out.children.clear();
  if (error != nullptr) error->status = Status::kOk;
  Status status;
  try {
    status = ParseInto(bytes, out, limits, error);
  } catch (...) {
    status = Status::kNoMemory;
    Report(error, status, nullptr, "out of memory");
  }
  if (status != Status::kOk) {
    // Whole document or nothing.
    out.children.clear();
    out.children.shrink_to_fit();
  }
  return status;
}

}  // namespace kelxml

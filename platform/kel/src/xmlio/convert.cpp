/*
 * Turns parsed XML into the library's nodes and writes such nodes back as XML text. Reading parses
 * the whole text first, then Build and BuildChildren call each other down the tree, each parent
 * taking ownership of its finished children. For writing, Emit walks the nodes and feeds a writer,
 * whose text reaches the caller only when the whole walk succeeds. Strings are UTF-16 in the nodes
 * and UTF-8 on the XML side, and are converted here.
 */
#include "xmlio/convert.h"

#include <memory>
#include <typeinfo>

#include "kelxml/parser.h"
#include "kelxml/writer.h"
#include "streams/stream_obj.h"
#include "text/utf.h"

namespace kel {
namespace {

std::unique_ptr<Node> Build(const kelxml::Node& x);

// Each node is held until its parent takes it: a failed allocation part way
// deletes the part built so far.
void BuildChildren(const kelxml::Node& x, Node* into) {
  for (const kelxml::Node& c : x.children) {
    // Build gives null for a kind it does not handle; such a node is left out.
    if (std::unique_ptr<Node> n = Build(c)) into->Append(std::move(n));
  }
}

std::unique_ptr<Node> Build(const kelxml::Node& x) {
  switch (x.kind) {
    case kelxml::NodeKind::kElement: {
      std::unique_ptr<Element> held;
      // A binary element carries its content in x.value, so it becomes a stream and gets bytes
      // below instead of children.
      if (x.binary) {
        held = std::make_unique<StreamObj>(kIdBinary);
      } else {
        held = std::make_unique<Element>();
      }
      Element* e = held.get();
      e->set_name(Utf8ToUtf16(x.name));
      e->attrs().reserve(x.attributes.size());
      for (const kelxml::Attribute& a : x.attributes) {
        e->attrs().push_back(Attr{Utf8ToUtf16(a.name), Utf8ToUtf16(a.value)});
      }
      if (x.binary) {
        auto* s = static_cast<StreamObj*>(e);
        s->Write(x.value.data(), x.value.size());
      } else {
        BuildChildren(x, e);
      }
      return held;
    }
    case kelxml::NodeKind::kText:
      return std::make_unique<TextNode>(Utf8ToUtf16(x.value));
    case kelxml::NodeKind::kComment:
      return std::make_unique<TextNode>(Utf8ToUtf16(x.value), kCommentNode);
    case kelxml::NodeKind::kProcessingInstruction:
      return std::make_unique<ProcessingInstruction>(Utf8ToUtf16(x.name), Utf8ToUtf16(x.value));
  }
  return nullptr;
}

// Stops at the first refusal and may leave half a tree in the writer's text; WriteXml then
// discards it.
bool Emit(const Node* n, kelxml::Writer& w) {
  using kelxml::Status;
  switch (n->node_type()) {
    case kElementNode: {
      if (w.StartElement(Utf16ToUtf8(n->name())) != Status::kOk) return false;
      for (const Attr& a : n->attrs()) {
        if (w.Attribute(Utf16ToUtf8(a.name), Utf16ToUtf8(a.value)) != Status::kOk) return false;
      }
      // A plain element, the usual case, is no stream: no dynamic_cast for it.
      const auto* s =
          typeid(*n) == typeid(Element) ? nullptr : dynamic_cast<const StreamObj*>(n);
      if (s != nullptr) {
        // A stream's bytes are its content: text when XML can carry them,
        // otherwise the writer's binary form, which reads back as the bytes.
        std::string* bytes = const_cast<StreamObj*>(s)->Bytes();
        // Null means a file that could not be loaded; like an empty stream it adds no text and is
        // not an error.
        if (bytes != nullptr && !bytes->empty() && w.Text(*bytes) != Status::kOk) return false;
      }
      for (const Node* c : n->children()) {
        if (!Emit(c, w)) return false;
      }
      return w.EndElement() == Status::kOk;
    }
    case kTextNode:
    case kCDATANode:
      return w.Text(Utf16ToUtf8(n->value())) == kelxml::Status::kOk;
    case kCommentNode:
      return w.Comment(Utf16ToUtf8(n->value())) == kelxml::Status::kOk;
    case kProcessingInstructionNode:
      return w.ProcessingInstruction(Utf16ToUtf8(n->name()), Utf16ToUtf8(n->value())) ==
             kelxml::Status::kOk;
    case kDocumentNode:
      for (const Node* c : n->children()) {
        if (!Emit(c, w)) return false;
      }
      return true;
    // Other node types are skipped and do not fail the write.
    default:
      return true;
  }
}

}  // namespace

std::unique_ptr<Document> ParseDocument(std::string_view bytes) {
  kelxml::Document parsed;
  if (kelxml::Parse(bytes, parsed) != kelxml::Status::kOk) return nullptr;
  auto doc = std::make_unique<Document>();
  for (const kelxml::Node& c : parsed.children) {
    if (std::unique_ptr<Node> n = Build(c)) doc->Append(std::move(n));
  }
  return doc;
}

bool WriteXml(const Node* node, std::string* out) {
  if (node == nullptr) return false;
  std::string text;
  kelxml::Writer w(text);
  if (node->node_type() == kDocumentNode && w.Declaration() != kelxml::Status::kOk) return false;
  if (!Emit(node, w) || w.Finish() != kelxml::Status::kOk) return false;
  // The single change to out, made after Finish has accepted the text; what out held before stays
  // in front.
  out->append(text);
  return true;
}

}  // namespace kel

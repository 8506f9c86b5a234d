// Bridge functions of KelXMLParser and KelDOMWriter.
#include "kel/kel.h"
#include "kelobj/bridge.h"
#include "streams/stream_obj.h"
#include "xmlio/convert.h"
#include "xmlio/xml_objs.h"

namespace {
using kel::As;
using kel::Element;
using kel::Node;
using kel::Wrap;
}  // namespace

// Parses the stream's bytes from its first byte into a new document; an
// empty document when the text is not well-formed (or the file unreadable).
KelDOMDocument bridgeKelRXMLParser_buildObjects(KelObject* self, KelIOStream& stream) {
  if (As<kel::ParserObj>(self) == nullptr) return KelDOMDocument();
  auto* source = As<Element>(kel::ImplOf(stream));
  if (source == nullptr) return KelDOMDocument();
  if (auto* file = dynamic_cast<kel::FileObj*>(source); file != nullptr && !file->Load()) {
    return KelDOMDocument();
  }
  std::string bytes = kel::StreamBytes(source);
  std::unique_ptr<kel::Document> doc = kel::ParseDocument(bytes);
  return doc == nullptr ? KelDOMDocument() : Wrap<KelDOMDocument>(std::move(doc));
}

KelDOMDocument bridgeKelRXMLParser_buildObjects(KelObject* self, KelIOStream& stream,
                                                KelXPointer const&) {
  return bridgeKelRXMLParser_buildObjects(self, stream);
}

// Writes the node as XML text into the stream: 0 on success, -1 when the node
// cannot be written (nothing is written then).
int bridgeKelRDOMWriter_serializeAsXML(KelObject* self, KelDOMNode& node, KelIOStream& stream) {
  auto* target = As<kel::StreamObj>(kel::ImplOf(stream));
  auto* n = As<Node>(kel::ImplOf(node));
  if (As<kel::WriterObj>(self) == nullptr || target == nullptr || n == nullptr) return -1;
  std::string text;
  if (!kel::WriteXml(n, &text)) return -1;
  // Into an empty binary the text is the tree's whole: the binary keeps the
  // tree for a reader that would parse it again (KelTakeWrittenTree).
  bool fresh = target->class_id() == kel::kIdBinary && target->Bytes()->empty();
  target->Write(text.data(), text.size());
  auto* element = n->AsElement();
  if (fresh && element != nullptr && !text.empty()) target->KeepWritten(element);
  return 0;
}

uint64_t KelWatchTree(KelDOMElement const& element) {
  auto* tree = As<Element>(kel::ImplOf(element));
  if (tree == nullptr) return 0;
  uint64_t stamp = kel::NextWatchStamp();
  return tree->Watch(stamp) ? stamp : 0;
}

bool KelTreeUnchangedSince(KelDOMElement const& element, uint64_t stamp) {
  auto* tree = As<Element>(kel::ImplOf(element));
  return tree != nullptr && stamp != 0 && tree->UnchangedSince(stamp);
}

KelDOMElement KelTakeWrittenTree(KelDOMElement const& stream) {
  auto* s = As<kel::StreamObj>(kel::ImplOf(stream));
  Element* tree = s == nullptr ? nullptr : s->TakeWritten();
  if (tree == nullptr) return KelDOMElement();
  KelDOMElement out = Wrap<KelDOMElement>(tree);
  kel::Release(tree);  // the stream's share, now the caller's
  return out;
}

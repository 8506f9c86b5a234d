// The XML parser and DOM writer objects. Both are stateless: each call works
// on its own arguments only.
#pragma once

#include "core/class_ids.h"
#include "core/object.h"

namespace kel {

class ParserObj : public Obj {
 public:
  ParserObj() : Obj(kIdXMLParser) {}
};

class WriterObj : public Obj {
 public:
  WriterObj() : Obj(kIdDOMWriter) {}
};

}  // namespace kel

// The layer's own free functions: object creation by class ID and the
// inequality half of the emptiness test.
#include "kelobj/library.h"

KelObject KelGetObject(int classID, int owner) {
  return KelFactory::getObjectStatic(classID, 0, owner);
}

unsigned long operator!=(KelObject const& wrapper, KelBridgeToObject* object) {
  return (wrapper == object) ? 0 : 1;
}

unsigned long operator!=(KelBridgeToObject* object, KelObject const& wrapper) {
  return (object == wrapper) ? 0 : 1;
}

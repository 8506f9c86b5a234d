// The functions of libKel11 that the layer's own members call: the base
// construction functions behind every wrapper, the emptiness test, name tags
// and the factory. KelGetObject and the two operator!= are the layer's.
//
// Thread-safety: all of these may be called from any thread; a wrapper itself
// must not be changed by two threads at once.
#pragma once

#include "kelobj/classes.h"

KEL_API void KelBridgeBaseCtor(KelObject* self);
KEL_API void KelBridgeBaseCtor(KelObject* self, KelBridgeToObject* object);
KEL_API void KelBridgeBaseCtor2(KelObject* self, KelDummy* a, KelDummy* b);
KEL_API void KelBridgeCopyCtor(KelObject* self, KelObject const& other);
KEL_API void KelBridgeBaseCopyCtor(KelObject* self, KelObject const& other);
KEL_API void KelBridgeOperatorAssign(KelObject* self, KelObject const& other);
KEL_API void KelBridgeBaseDtor(KelObject* self);
// The library's code behind KelObject::getRealKelObj, _destroy, addRef, release.
KEL_API KelObject* KelBridgeGetReal(KelObject const* self);
KEL_API void KelBridgeDestroy(KelObject* self);
KEL_API int KelBridgeAddRef(KelObject const* self);
KEL_API int KelBridgeRelease(KelObject const* self);

// Nonzero when the wrapper refers to `object`; with a null pointer, when the
// wrapper is empty.
KEL_API unsigned long operator==(KelObject const& wrapper, KelBridgeToObject* object);
KEL_API unsigned long operator==(KelBridgeToObject* object, KelObject const& wrapper);
unsigned long operator!=(KelObject const& wrapper, KelBridgeToObject* object);
unsigned long operator!=(KelBridgeToObject* object, KelObject const& wrapper);

// The name tag of a text: names, class IDs and numeric actions share one
// numbering; one text always gives the same tag.
KEL_API int KelNameToTag(char const* name);

// Objects by class ID. The owner is 0 or the name tag of the calling module.
class KelFactory {
 public:
  KEL_API static KelObject getObjectStatic(int classID, int reserved, int owner);
  KEL_API static KelObject getObjectStatic(int classID, int owner);
  // Registers a module's bridge dispatcher with its real dispatcher, under the
  // class ID that the real one answers (getClassID); objects of that class ID
  // are then made by the real dispatcher's createAnother.
  KEL_API static void registerClass(KelObject* bridge, KelObject* real);
  KEL_API static void unregisterClass(int classID);
};

// A new object of the class, owned by `owner` (0 or a module's name tag); empty
// when none could be made.
KelObject KelGetObject(int classID, int owner);

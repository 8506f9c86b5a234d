// Everything a module needs to use the object library: the layer's wrapper
// classes (kelobj/classes.h), the factory and name tags (kelobj/library.h) and
// the process services (kel/process.h). Link the `objectlayer` target.
// Thread-safety: as for each of those headers; in short, library objects are
// shared safely between threads, one wrapper or one tree is used by one
// thread at a time.
//
// A module that answers events builds a dispatcher pair:
//
//   class MyRDispatcher : public KelObject {        // the real one
//    public:
//     MyRDispatcher() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {}
//     unsigned long isBridge() const override { return 0; }
//     void eventHandler(KelEvent& ev) override;     // the module's dispatch
//   };
//   class MyDispatcher : public KelObject {         // the bridge
//    public:
//     explicit MyDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
//       KelBridgeCopyCtor(this, real);              // shares `real` (or its object)
//     }
//     void eventHandler(KelEvent& ev) override { getRealKelObj()->eventHandler(ev); }
//   };
//
// Built with a class ID in its second pointer, the real dispatcher is an
// implementation object of its own: the library counts its shares but never
// deletes it, and operations called on it (getObject, setService) reach the
// library. Subscribe the bridge with KelProcess::getDispatcher().subscribe;
// the library keeps a pointer to the subscribed object until unsubscribe, so
// keep it alive until then, and delete the bridge before the real one.
// Tool plug-ins derive both from KelDispatcher the same way.
#pragma once

#include "kel/process.h"
#include "kelobj/classes.h"
#include "kelobj/library.h"

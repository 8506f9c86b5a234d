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
//
// A subscription is exact (subscribe with an action or a filter event: the
// actions it names) or a wildcard: every action whose name starts with a
// prefix, an empty prefix meaning every action.
//
//   KelDOMElement prefix(KelGetObject(0x40010, 0));  // or KelDOMElement() for all
//   prefix.setString(KelString("kastrin.tulvane."));
//   KelFilter none;
//   KelProcess::getDispatcher().subscribePrim(bridge, prefix, none, none,
//                                             kKelSubscribeWildcards);
//
// publish() hands an event to its exact subscribers first and then, unless
// one of them terminated it, to the matching wildcard subscribers in the
// order they subscribed: on the publisher's thread, through eventHandler,
// with no lock held, and with the event's callingWildcards() true (false for
// exact deliveries; the publisher's own value is back after publish). An
// object subscribed both ways gets the event once per subscription. The two
// check actions and the information-list action never reach a wildcard
// subscriber. The check before delivery enumerates the exact subscribers only
// and is raised only when there are some; a wildcard subscriber sees what
// passed the checks. unsubscribe(object) ends wildcard subscriptions too and
// waits, as for exact ones, for their deliveries on other threads;
// unsubscribe(object, action) leaves them. KelFilter arguments are accepted
// and not evaluated. KelDispatcher::wildcardEventHandler is not called by the
// library (a subscriber need not be a KelDispatcher); a plug-in dispatcher may
// route the deliveries that have callingWildcards() to it itself.
#pragma once

#include <cstdint>

#include "kel/process.h"
#include "kelobj/classes.h"
#include "kelobj/library.h"

// The tree whose XML text KelDOMWriter::serializeAsXML wrote into this empty
// KelBinary, handed over once instead of parsing the text again: the element
// that was written (still where it was, if it has a parent), for a tree of
// plain elements and text whose stream and nodes have not changed since.
// Empty otherwise: the caller then parses the bytes as before.
KEL_API KelDOMElement KelTakeWrittenTree(KelDOMElement const& stream);

// Whether a tree changed, told without a copy: KelWatchTree marks the tree of
// plain elements and text under `element` and answers its stamp;
// KelTreeUnchangedSince answers true while nothing in that tree changed since
// (a name, a value, an attribute or a child of any of its nodes), false once
// something did, or for another element or stamp. Another watch of the same
// tree (a KelDOMWriter writing it into an empty KelBinary) ends this one. 0
// for a tree with other nodes (a stream, a comment) or an empty wrapper: the
// caller compares another way then.
KEL_API uint64_t KelWatchTree(KelDOMElement const& element);
KEL_API bool KelTreeUnchangedSince(KelDOMElement const& element, uint64_t stamp);

// The string object kept for this text: one per text for the whole process,
// never freed, its shares not counted, so that any number of threads may use
// it without contending for it. For names used on every request; empty for
// null.
KEL_API KelString KelKeptString(char const* text);

// The flags argument of KelDispatcher::subscribePrim: the filter's text is
// an action-name prefix and the subscription is a wildcard one.
inline constexpr unsigned long kKelSubscribeWildcards = 0x1;

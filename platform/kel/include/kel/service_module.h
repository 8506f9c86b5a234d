// The entry points of a service library, and the information-list request.
//
// A configuration committed as user settings declares services under its
// "Services" element; each service element names its shared library
// ("Library", a plain file name looked up in the directory of libKel11), its
// init and destroy functions ("InitializeFunctionName",
// "DestroyFunctionName") and the actions it receives ("Subscribe" holding
// "Action" holding one empty element per action name). The library loads each
// declared service once, calls its init function and subscribes the object
// that init returns, with the service element's name as its service tag.
//
// A service library exports, under the names its entry gives:
//
//   extern "C" KelObject* MyServiceInit(KelServiceContext const* context);
//   extern "C" void MyServiceDestroy(void);
//
// init returns the object whose eventHandler receives the service's actions
// (a bridge dispatcher or the service's own implementation object), or null
// when the service cannot start (it is then unloaded again). The object must
// live until destroy is called. destroy is called when the object library is
// stopped (the last Kel::destroy), after the object has been unsubscribed and
// no delivery to it is running on another thread; the library is unloaded
// right after. Both run on the thread that commits or stops; init may publish.
// Thread-safety: loading and unloading are serialised by the library; the
// service's object receives events on any publishing thread at once.
#pragma once

#include "kelobj/classes.h"

inline constexpr int kKelServiceApiVersion = 1;

struct KelServiceContext {
  int version;                 // kKelServiceApiVersion
  int serviceTag;              // name tag of the service's name, e.g. of "Envelix"
  const char* serviceName;     // the service element's name
  KelDOMElement* entry;        // the service's configuration element (valid during init)
};

typedef KelObject* (*KelServiceInitFunction)(const KelServiceContext* context);
typedef void (*KelServiceDestroyFunction)(void);

// Sends the information-list request (action 262259) to the object that a
// module registered (KelFactory::registerClass) or subscribed with this
// service tag, and answers the request's parameters element after its
// handler ran; empty when no such object is known. Only the library raises
// this action: an event published from outside cannot carry it.
KEL_API KelDOMElement KelRequestInformationList(int serviceTag);

// The tool's dispatcher pair: vaultkitRDispatcher runs the handler of the
// request's method; vaultkitDispatcher is the bridge that the object library
// holds. Both answer the class ID of "vaultkitDispatcher".
#pragma once

#include "tvregistration/dispatcher.h"

class vaultkitRDispatcher : public tvreg::RealDispatcher {
 public:
  vaultkitRDispatcher();
  static int getStaticClassID();
};

class vaultkitDispatcher : public tvreg::Dispatcher {
 public:
  using Dispatcher::Dispatcher;
};

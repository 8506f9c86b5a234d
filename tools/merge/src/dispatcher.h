// The tool's dispatcher pair: graftkitRDispatcher runs the handler of the
// request's method; graftkitDispatcher is the bridge that the object library
// holds. Both answer the class ID of "graftkitDispatcher".
#pragma once

#include "tvregistration/dispatcher.h"

class graftkitRDispatcher : public tvreg::RealDispatcher {
 public:
  graftkitRDispatcher();
  static int getStaticClassID();
};

class graftkitDispatcher : public tvreg::Dispatcher {
 public:
  using Dispatcher::Dispatcher;
};

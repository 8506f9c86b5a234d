// The tool's dispatcher pair: mendkitRDispatcher runs the handler of the
// request's method; mendkitDispatcher is the bridge that the object library
// holds. Both answer the class ID of "mendkitDispatcher".
#pragma once

#include "tvregistration/dispatcher.h"

class mendkitRDispatcher : public tvreg::RealDispatcher {
 public:
  mendkitRDispatcher();
  static int getStaticClassID();
};

class mendkitDispatcher : public tvreg::Dispatcher {
 public:
  using Dispatcher::Dispatcher;
};

// The tool's dispatcher pair: schemakitRDispatcher runs the handler of the
// request's method; schemakitDispatcher is the bridge that the object library
// holds. Both answer the class ID of "schemakitDispatcher".
#pragma once

#include "tvregistration/dispatcher.h"

class schemakitRDispatcher : public tvreg::RealDispatcher {
 public:
  schemakitRDispatcher();
  static int getStaticClassID();
};

class schemakitDispatcher : public tvreg::Dispatcher {
 public:
  using Dispatcher::Dispatcher;
};

// The tool's dispatcher pair: schemakitRDispatcher runs the handler of the
// request's method; schemakitDispatcher is the bridge that the object library
// holds. Both answer the class ID of "schemakitDispatcher".
#pragma once

#include <string>

#include "tvregistration/dispatcher.h"

class schemakitRDispatcher : public tvreg::RealDispatcher<schemakitRDispatcher> {
 public:
  static constexpr char kDispatcherName[] = "schemakitDispatcher";
  void handle(const std::string& action, KelEvent& request);
};

class schemakitDispatcher : public tvreg::BridgeDispatcher<schemakitRDispatcher> {
 public:
  using BridgeDispatcher::BridgeDispatcher;
};

// The tool's dispatcher pair: mendkitRDispatcher runs the handler of the
// request's method; mendkitDispatcher is the bridge that the object library
// holds. Both answer the class ID of "mendkitDispatcher".
#pragma once

#include <string>

#include "tvregistration/dispatcher.h"

class mendkitRDispatcher : public tvreg::RealDispatcher<mendkitRDispatcher> {
 public:
  static constexpr char kDispatcherName[] = "mendkitDispatcher";
  void handle(const std::string& action, KelEvent& request);
};

class mendkitDispatcher : public tvreg::BridgeDispatcher<mendkitRDispatcher> {
 public:
  using BridgeDispatcher::BridgeDispatcher;
};

// A tool plug-in's dispatcher pair. RealDispatcher runs the tool's route for
// every event but the library's list request (action 0x40073); Dispatcher is
// the bridge that the object library holds and that forwards to it. Both
// answer the class ID of the tag of the tool's dispatcher name ("<module>
// Dispatcher"). The route gets a copy of the event that shares its
// implementation; no exception leaves it. Routes run on the publishing
// threads, many at once. With the tool's table, a request that names one of
// its method's registered items in another case is refused before the route
// (reader.h): every tool reads its parameters' names through this one check.
#pragma once

#include "kel/kel.h"
#include "tvregistration/table.h"

namespace tvreg {

using Route = void (*)(KelEvent& request);

class RealDispatcher : public KelObject {
 public:
  // `className` and `table` must outlive the dispatcher (constants of the
  // tool); a null table checks no names.
  RealDispatcher(const char* className, Route route, const ToolTable* table = nullptr);
  ~RealDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& event) override;
  virtual void handleGetList(KelEvent& request);

 private:
  const char* className_;
  Route route_;
  const ToolTable* table_;
};

class Dispatcher : public KelObject {
 public:
  explicit Dispatcher(RealDispatcher const& real);
  ~Dispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& event) override;
  virtual void handleGetList(KelEvent& request);

 private:
  int classID_;
};

}  // namespace tvreg

// The gateway's dispatcher pair. The gateway answers no method of its own:
// SOAPGATERDispatcher answers only the object library's information-list
// request; SOAPGATEDispatcher is the bridge that the object library holds.
// Both live from the module's first start until it is unloaded; their
// handlers keep no state and may run on several threads at once.
#pragma once

#include "kel/kel.h"

class SOAPGATERDispatcher : public KelObject {
 public:
  SOAPGATERDispatcher();
  ~SOAPGATERDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& request) override;
  virtual void handleGetList(KelEvent& request);
  static int getStaticClassID();
};

class SOAPGATEDispatcher : public KelObject {
 public:
  explicit SOAPGATEDispatcher(KelObject const& real);
  ~SOAPGATEDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& request) override;
  virtual void handleGetList(KelEvent& request);
};

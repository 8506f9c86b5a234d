// The tool's dispatcher pair. vaultkitRDispatcher, the real one, runs the
// handler of the request's method; vaultkitDispatcher is the bridge that the
// object library holds and that forwards to it. Both answer the class ID of
// "vaultkitDispatcher". Handlers run on the publishing threads, many at once.
#pragma once

#include "kel/kel.h"

class vaultkitRDispatcher : public KelObject {
 public:
  vaultkitRDispatcher();
  ~vaultkitRDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& event) override;
  virtual void handleGetList(KelEvent& request);
  static int getStaticClassID();
};

class vaultkitDispatcher : public KelObject {
 public:
  explicit vaultkitDispatcher(KelObject const& real);
  ~vaultkitDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& event) override;
  virtual void handleGetList(KelEvent& request);
};

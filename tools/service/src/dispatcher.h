// The tool's dispatcher pair. svckitRDispatcher, the real one, runs the
// handler of the request's method; svckitDispatcher is the bridge that the
// object library holds and that forwards to it. Both answer the class ID of
// "svckitDispatcher". Handlers run on the publishing threads, many at once.
#pragma once

#include "kel/kel.h"

class svckitRDispatcher : public KelObject {
 public:
  svckitRDispatcher();
  ~svckitRDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& event) override;
  virtual void handleGetList(KelEvent& request);
  static int getStaticClassID();
};

class svckitDispatcher : public KelObject {
 public:
  explicit svckitDispatcher(KelObject const& real);
  ~svckitDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& event) override;
  virtual void handleGetList(KelEvent& request);
};

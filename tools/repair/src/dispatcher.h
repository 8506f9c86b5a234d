// The tool's dispatcher pair. mendkitRDispatcher, the real one, runs the
// handler of the request's method; mendkitDispatcher is the bridge that the
// object library holds and that forwards to it. Both answer the class ID of
// "mendkitDispatcher". Handlers run on the publishing threads, many at once.
#pragma once

#include "kel/kel.h"

class mendkitRDispatcher : public KelObject {
 public:
  mendkitRDispatcher();
  ~mendkitRDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& event) override;
  virtual void handleGetList(KelEvent& request);
  static int getStaticClassID();
};

class mendkitDispatcher : public KelObject {
 public:
  explicit mendkitDispatcher(KelObject const& real);
  ~mendkitDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& event) override;
  virtual void handleGetList(KelEvent& request);
};

// The tool's dispatcher pair. schemakitRDispatcher, the real one, runs the
// handler of the request's method; schemakitDispatcher is the bridge that the
// object library holds and that forwards to it. Both answer the class ID of
// "schemakitDispatcher". Handlers run on the publishing threads, many at once.
#pragma once

#include "kel/kel.h"

class schemakitRDispatcher : public KelObject {
 public:
  schemakitRDispatcher();
  ~schemakitRDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& event) override;
  virtual void handleGetList(KelEvent& request);
  static int getStaticClassID();
};

class schemakitDispatcher : public KelObject {
 public:
  explicit schemakitDispatcher(KelObject const& real);
  ~schemakitDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& event) override;
  virtual void handleGetList(KelEvent& request);
};

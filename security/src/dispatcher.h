// The checker's dispatcher pair. secureRDispatcher, the real one, runs the
// two checks and answers the object library's information-list request;
// secureDispatcher is the bridge that the object library holds and that
// forwards to it. Both answer the class ID of "secureDispatcher". Their
// handlers keep no state and run on many threads at once.
#pragma once

#include "kel/kel.h"

class secureRDispatcher : public KelObject {
 public:
  secureRDispatcher();
  ~secureRDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& check) override;
  virtual void handleGetList(KelEvent& request);
  static int getStaticClassID();
};

class secureDispatcher : public KelObject {
 public:
  explicit secureDispatcher(KelObject const& real);
  ~secureDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& check) override;
  virtual void handleGetList(KelEvent& request);
};

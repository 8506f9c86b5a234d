// The manager's dispatcher pair. TulvaneMgrRDispatcher receives every
// request for a method of the method table (and the object library's GetList
// request), runs the method and closes the answer with "TVX:XError";
// TulvaneMgrDispatcher is the bridge that the object library holds. Both
// live from the module's start to its unload. eventHandler runs on the
// publisher's thread, several at once, and keeps no state of its own.
#pragma once

#include "kel/kel.h"

class TulvaneMgrRDispatcher : public KelObject {
 public:
  TulvaneMgrRDispatcher();
  ~TulvaneMgrRDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& request) override;
  virtual void handleGetList(KelEvent& request);
  static int getStaticClassID();
};

class TulvaneMgrDispatcher : public KelObject {
 public:
  explicit TulvaneMgrDispatcher(KelObject const& real);
  ~TulvaneMgrDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& request) override;
  virtual void handleGetList(KelEvent& request);
};

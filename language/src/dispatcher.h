// The module's dispatcher pair.
//
// GlossarRDispatcher is the real dispatcher: it answers every event delivered
// to the module (the "kastrin.glossar." methods and the object library's
// GetList request). GlossarDispatcher is the bridge that the object library
// holds and calls; it forwards to the real one. Both exist from GlossarInit
// to GlossarDestroy.
//
// Thread safety: events arrive on any publishing thread; the dispatchers keep
// no state of their own.
#pragma once

#include <cstdint>

#include "kel/kel.h"

class GlossarRDispatcher : public KelObject {
 public:
  GlossarRDispatcher();
  ~GlossarRDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& event) override;
  virtual void handleGetList(KelEvent& event);
  static int getStaticClassID();
};

class GlossarDispatcher : public KelObject {
 public:
  explicit GlossarDispatcher(KelObject const& real);
  ~GlossarDispatcher() override;
  unsigned long isBridge() const override;
  KelObject createAnother() const override;
  int getClassID() const override;
  void eventHandler(KelEvent& event) override;
  virtual void handleGetList(KelEvent& event);
  static int getStaticClassID();
};

// The language provider that GlossarInit installs: asks the toolbox manager
// for a connection's languages with "kastrin.glossar.requestLangInfo".
int getSessionInfo(uint32_t connection, void* passThru, char (*languages)[6],
                   char (*charsets)[36]);

/* A loadable module for the module tests: one function, one counter, and a
 * constructor that calls back into libpmx while it is being loaded. */
#include "pmx/pmx.h"

__attribute__((visibility("default"))) int pmxFixtureCalls = 0;
__attribute__((visibility("default"))) int pmxFixtureLoadTimeCode = 1;

__attribute__((constructor)) static void pmxFixtureLoad(void) {
  Pmx_ModHandle_t* self = 0;
  pmxFixtureLoadTimeCode = Pmx_ModGetHandle(PMX_FIXTURE_DIR "/libpmxfixture.so", &self);
}

__attribute__((visibility("default"))) int pmxFixtureAdd(int a, int b) {
  ++pmxFixtureCalls;
  return a + b;
}

// The infrastructure modules of moduleList: loaded by path from the
// infrastructure module directory and started in list order at start-up,
// with the HTTP stack loaded through the server's module loader just before
// the gateway; stopped and unloaded in the same order at shut-down. Host's
// loading thread only.
#pragma once

namespace tulvane {

// Loads and starts every row in order. 0, or the code that ends start-up:
// the module loader's code for the HTTP stack, the path helper's or libpmx's
// code for an essential row that cannot be loaded or resolved, -1 for an
// essential row whose init answers null. Rows already loaded stay loaded
// (UnloadInfrastructureModules releases them).
int LoadInfrastructureModules();

// Stops the gateway, whose destroy function stops serving "/SOAP" and waits
// for the requests in flight, so that no request runs into a module that is
// being unloaded. Its destroy function is not called again at unload.
void StopServingSoap();

// Unloads the loaded rows in list order (destroy, then unload; a row whose
// destroy symbol cannot be resolved or released stays loaded), then the
// module left in StatusLogModHandle and the HTTP stack.
void UnloadInfrastructureModules();

}  // namespace tulvane

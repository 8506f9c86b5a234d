// The security checker's module entry points with no checks behind them.
// The server host will not start without its checker module, so the
// benchmark measures the checks' cost by giving its own copy of the server
// layout this module in the checker's place: same load and start, no
// subscription to the object library's check actions.
namespace {
int g_started;
}

extern "C" __attribute__((visibility("default"))) void* secureInit(void) { return &g_started; }
extern "C" __attribute__((visibility("default"))) void secureDestroy(void) {}

// The AddressSanitizer options of a program built with tulvane_sanitizer_defaults
// (cmake/Tulvane.cmake gives them): the runtime reads these first, then
// ASAN_OPTIONS from the environment.
extern "C" const char* __asan_default_options() { return TULVANE_ASAN_OPTIONS; }

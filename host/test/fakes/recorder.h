// What the stand-in modules of the host's tests saw, in order, and the
// switches the tests give them. Shared by the test program and every
// stand-in module (one copy in the process). Thread-safe.
#pragma once
#include <string>
#include <vector>

#define HOSTREC_API __attribute__((visibility("default")))

HOSTREC_API void HostRecAdd(const std::string& line);
HOSTREC_API std::vector<std::string> HostRecLines();
// Forgets the lines and the switches.
HOSTREC_API void HostRecClear();
HOSTREC_API void HostRecSet(const std::string& key, const std::string& value);
HOSTREC_API std::string HostRecGet(const std::string& key);  // "" when unset

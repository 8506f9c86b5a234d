// Reads the server object's "tulvaneConfig" values the way the host does:
// as the server, through the directory client. Test helper; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ConfigValue {
  std::string bytes;
  uint32_t seconds = 0;  // the value's time stamp
  uint16_t event = 0;
  bool operator==(const ConfigValue& o) const {
    return bytes == o.bytes && seconds == o.seconds && event == o.event;
  }
};

// Every value in order; none when the attribute is absent. A failed read is
// reported as a test failure.
std::vector<ConfigValue> ReadServerConfig();

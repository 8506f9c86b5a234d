// The log file of the logger tool: "tulvane.log" in the server's data
// directory. Each line is appended whole under one lock, with the file
// opened for that line, so concurrent copies never interleave. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace tvlogger {

// The path of the log file; empty when the server has no data directory.
std::string LogFilePath();
// Appends one line (a line break is added); 0, or the libpmx code.
int AppendLine(const std::string& line);
// "YYYY-MM-DDTHH:MM:SSZ" of the current time.
std::string TimeStamp();

}  // namespace tvlogger

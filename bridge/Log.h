#pragma once
// JSON log lines on standard error: {"component","level","msg"} and a line feed.

#include <string>

namespace quenlar::bridge {

std::string formatLogLine(const std::string& component, const std::string& level, const std::string& msg);

// Writes one log line to standard error in a single write; never throws. Any thread.
void writeLogLine(const std::string& component, const std::string& level, const std::string& msg);

} // namespace quenlar::bridge

#pragma once
// Names of hardware output pairs in track and bus outputs ("hw:0", "hw:2", ...).

#include <string>

namespace quenlar::engine {

// n for an output made of "hw:" and nothing but decimal digits (at least one)
// whose value n is even and 0..14; -1 for anything else, "" included. Any thread.
int parseHwBase(const std::string& output);
// True for an output that begins with "hw:" yet names no pair; any other output
// that is not empty is taken as a bus id. Any thread.
bool isMalformedHwRoute(const std::string& output);

} // namespace quenlar::engine

#pragma once
// Compact JSON text for everything the programs write. Invalid UTF-8 in any
// string (file names, environment, plugin strings) is replaced, never thrown on.

#include <nlohmann/json.hpp>
#include <string>

namespace quenlar::bridge {

using json = nlohmann::json;

// Deepest nesting of a received document; deeper requests and files are refused
// before anything recursive (writing, copying) touches them.
inline constexpr int kMaxJsonDepth = 512;

std::string dumpCompact(const json& value);

// Parses text without throwing. Returns a discarded value when the text is not
// JSON; sets tooDeep (and returns a discarded value) when it nests deeper than
// kMaxJsonDepth. Comments are not allowed and nothing may follow the value.
json parseBounded(const std::string& text, bool& tooDeep);

// Frees value's tree leaf first and leaves value null. The library's own
// destructor first moves the elements of every container onto a stack of its
// own (an allocation as large as the largest array, for each container);
// emptying each container from its back needs none, and lets a whole project
// or session state go about three times as fast. Any thread.
void releaseTree(json& value);

// Makes a byte string valid UTF-8 by replacing invalid sequences with U+FFFD.
std::string sanitizeUtf8(const std::string& text);

} // namespace quenlar::bridge

#pragma once
// The check JUCE's binary ValueTree form passes before ValueTree::readFromData
// reads it: that reader recurses for every child tree and every array value,
// and sizes its storage by the counts it reads, so bytes nested deeper than a
// stack holds, or counting more entries than they hold, would end the process
// that reads them. The check reads the bytes in the reader's order without
// recursion. Any thread; its only allocation is a stack bounded by the depth.

#include <cstddef>

namespace quenlar::engine {

// Whether ValueTree::readFromData takes these bytes nesting trees and arrays
// no deeper than kMaxPluginStateDepth, with no count beyond the bytes left
// and every name valid UTF-8 (so that the reader's path is certain).
bool valueTreeWithinBound(const void* data, std::size_t size);

} // namespace quenlar::engine

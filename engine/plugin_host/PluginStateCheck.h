#pragma once
// The check a plugin state passes before anything parses it: the bytes of a
// state in JUCE's binary XML form are read by a recursive parser (JUCE's
// XmlDocument, in JUCE's plugin instances, in our own VST3 instance and in
// the plugin host program alike), so text nested deeper than a stack holds
// would end the process that reads it. The check walks the text the way that
// parser consumes it, one character at a time and without recursion, and
// measures how deep the parser would go. Any thread; no allocation beyond
// the check of the chunks inside a VST3 state.

#include <cstddef>

namespace quenlar::engine {

// The deepest nesting of elements a state may hold; plugins write a few levels.
inline constexpr int kMaxPluginStateDepth = 256;

enum class PluginStateShape {
    notXml,  // not JUCE's binary XML form: JUCE's reader parses nothing of it
    xml,     // binary XML the parser reads within kMaxPluginStateDepth
    refused, // binary XML nested deeper, or written in a way the check cannot
             // follow for certain (a document type, an entity standing for
             // markup, a name or markup outside ASCII, a text that is no UTF-8)
};

// What JUCE's binary XML reader (AudioProcessor::getXmlFromBinary) would do
// with these bytes. A VST3 state ("VST3PluginState") is also checked inside:
// each of its component and controller chunks that is JUCE's binary XML in
// turn (a JUCE-made plugin's own state) must pass too.
PluginStateShape checkPluginState(const void* data, std::size_t size);

} // namespace quenlar::engine

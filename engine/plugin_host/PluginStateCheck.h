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
#include <string_view>

namespace quenlar::engine {

// The deepest nesting of elements a state may hold; plugins write a few levels.
inline constexpr int kMaxPluginStateDepth = 256;

enum class PluginStateShape {
    notXml,  // not JUCE's binary XML form: JUCE's reader parses nothing of it
    xml,     // binary XML the parser reads within kMaxPluginStateDepth
    refused, // binary XML nested deeper, or written in a way the check cannot
             // follow for certain (a document type, an entity standing for
             // markup, a text that is no UTF-8), or holding a chunk that is
             // nested deeper or malformed
};

// Whether the bytes are strict UTF-8 (no overlong form, nothing past U+10FFFF).
bool isStrictUtf8(std::string_view s);

// What JUCE's binary XML reader (AudioProcessor::getXmlFromBinary) would do
// with these bytes. The chunks a VST3 instance takes out of it are checked
// too: every child of the root that decodes from base64, whatever the names
// (JUCE looks children up by name without regard to case, and ignores the
// root's name). In a chunk, the private data JUCE's VST3 wrapper appends (a
// binary ValueTree, read recursively) and the plugin's own state before it,
// when that is JUCE's binary XML, must pass.
PluginStateShape checkPluginState(const void* data, std::size_t size);

} // namespace quenlar::engine

/*
 * Converts between JUCE plugin descriptions and the JSON that stands for them, in both directions.
 * describePlugin and listedPlugin pass every string through sanitizeUtf8 on the way out.
 * describedPluginFromJson reads member by member through stringMember and integerMember, so one
 * bad member costs only its own value. The identifier is written from createIdentifierString in
 * both forms, so a plugin keeps one name whichever form holds it.
 */
#include "engine/plugin_host/PluginDescription.h"

#include "bridge/JsonText.h"

namespace quenlar::engine {
namespace {

// Goes through std::string so that sanitizeUtf8 sees the raw bytes before they reach JSON.
std::string text(const juce::String& s) { return bridge::sanitizeUtf8(s.toStdString()); }

// An absent member or one of another JSON type gives an empty String; a present string is
// sanitized again, so even a hand-edited file hands JUCE valid UTF-8.
juce::String stringMember(const json& value, const char* key) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string())
        return {};
    return juce::String::fromUTF8(bridge::sanitizeUtf8(it->get<std::string>()).c_str());
}

// Only JSON integers count: 2.0 or "2" under numInputs yields the fallback 2, not 2.
template <typename T>
T integerMember(const json& value, const char* key, T fallback) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_number_integer())
        return fallback;
    // Stored ids are 32-bit; a wider number keeps its low 32 bits.
    return static_cast<T>(it->get<std::int64_t>());
}

} // namespace

std::string pluginIdentifier(const juce::PluginDescription& d) { return text(d.createIdentifierString()); }

json describePlugin(const juce::PluginDescription& d) {
    return json{{"identifier", pluginIdentifier(d)},
                {"name", text(d.name)},
                {"format", text(d.pluginFormatName)},
                {"fileOrIdentifier", text(d.fileOrIdentifier)},
                {"manufacturer", text(d.manufacturerName)},
                {"category", text(d.category)},
                {"version", text(d.version)},
                {"isInstrument", d.isInstrument},
                {"numInputs", d.numInputChannels},
                {"numOutputs", d.numOutputChannels},
                {"uniqueId", d.uniqueId},
                {"deprecatedUid", d.deprecatedUid}};
}

// Builds the identifier as pluginIdentifier does, so a listed entry matches a full description of
// the same plugin.
json listedPlugin(const juce::PluginDescription& d) {
    return json{{"identifier", text(d.createIdentifierString())}, {"name", text(d.name)},
                {"format", text(d.pluginFormatName)},          {"manufacturer", text(d.manufacturerName)},
                {"category", text(d.category)},                {"isInstrument", d.isInstrument}};
}

juce::PluginDescription describedPluginFromJson(const json& value) {
    juce::PluginDescription d;
    // The defaults go in before the object check, so null, an array or a string still gives 2
    // inputs and 2 outputs.
    d.numInputChannels = 2;
    d.numOutputChannels = 2;
    if (!value.is_object())
        return d;
    d.name = stringMember(value, "name");
    d.pluginFormatName = stringMember(value, "format");
    d.fileOrIdentifier = stringMember(value, "fileOrIdentifier");
    d.manufacturerName = stringMember(value, "manufacturer");
    d.category = stringMember(value, "category");
    d.version = stringMember(value, "version");
    const auto instrument = value.find("isInstrument");
    // Only a JSON true sets it; 1 or "true" leaves isInstrument false.
    d.isInstrument = instrument != value.end() && instrument->is_boolean() && instrument->get<bool>();
    d.numInputChannels = integerMember(value, "numInputs", 2);
    d.numOutputChannels = integerMember(value, "numOutputs", 2);
    d.uniqueId = integerMember(value, "uniqueId", 0);
    d.deprecatedUid = integerMember(value, "deprecatedUid", 0);
    return d;
}

} // namespace quenlar::engine

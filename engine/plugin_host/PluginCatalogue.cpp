/*
 * Keeps plugin descriptions in a vector, oldest first, with a hash index from each description's
 * key to its position. That lets add find an equal plugin in expected constant time and overwrite
 * it where it stands. Lookups walk the vector from the back, so the newest match wins, which
 * matches the newest-first order forEach gives.
 */
#include "engine/plugin_host/PluginCatalogue.h"

namespace quenlar::engine {

// Example: uniqueId 12, deprecatedUid 0 and file "/a:b" give "12:0:/a:b". The two numbers hold no
// colon, so the first two colons always split the key unambiguously.
std::string PluginCatalogue::keyOf(const juce::PluginDescription& type) {
    // The members PluginDescription::isDuplicateOf compares; the file or
    // identifier goes last, so no separator can be confused with its text.
    return std::to_string(type.uniqueId) + ':' + std::to_string(type.deprecatedUid) + ':' +
           type.fileOrIdentifier.toStdString();
}

bool PluginCatalogue::add(const juce::PluginDescription& type) {
    // The position (the current size) is stored only when the key is new. Otherwise the iterator
    // points at the existing position, and overwriting there keeps the plugin's place in list
    // order.
    const auto [it, added] = indexByKey.try_emplace(keyOf(type), oldestFirst.size());
    if (!added) {
        oldestFirst[it->second] = type;
        return false;
    }
    oldestFirst.push_back(type);
    return true;
}

const juce::PluginDescription* PluginCatalogue::findIdentifier(const juce::String& identifier) const {
    for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it)
        if (it->matchesIdentifierString(identifier))
            return &*it;
    return nullptr;
}

const juce::PluginDescription* PluginCatalogue::findFile(const juce::String& fileOrIdentifier) const {
    for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it)
        if (it->fileOrIdentifier == fileOrIdentifier)
            return &*it;
    return nullptr;
}

// A file listed only in another format still counts as listed. Within this format, any listing of
// the file that needs rescanning makes the answer false.
bool PluginCatalogue::listingUpToDate(const juce::String& fileOrIdentifier, juce::AudioPluginFormat& format) const {
    if (findFile(fileOrIdentifier) == nullptr)
        return false;
    for (const juce::PluginDescription& type : oldestFirst)
        if (type.fileOrIdentifier == fileOrIdentifier && type.pluginFormatName == format.getName() &&
            format.pluginNeedsRescanning(type))
            return false;
    return true;
}

} // namespace quenlar::engine

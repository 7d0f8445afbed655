#pragma once
// The known plugins: the list JUCE's KnownPluginList keeps, in linear time.
// A plugin equal to a listed one (same file or identifier, unique id and
// deprecated id) replaces it where it stands; any other goes first, so the list
// runs from the newest to the oldest. KnownPluginList finds the equal plugin by
// walking the list and inserts at its front, which makes a database of n
// plugins cost n^2; here an index finds it and the list is kept oldest first.
// Not locked: PluginHost holds it under its mutex.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace quenlar::engine {

class PluginCatalogue {
public:
    // Adds the plugin, or replaces the listed one equal to it; true when it was new.
    bool add(const juce::PluginDescription& type);

    std::size_t size() const { return oldestFirst.size(); }

    // Every plugin in list order: the newest first.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it)
            visit(*it);
    }

    // The first plugin in list order that the identifier string names
    // (PluginDescription::matchesIdentifierString); null when none.
    const juce::PluginDescription* findIdentifier(const juce::String& identifier) const;
    // The first plugin in list order with that file or identifier; null when none.
    const juce::PluginDescription* findFile(const juce::String& fileOrIdentifier) const;
    // Whether the file is listed and needs no new probe in that format, as
    // KnownPluginList::scanAndAddFile decides before probing again: listed in
    // any format, and no listing of it in this format needs rescanning.
    bool listingUpToDate(const juce::String& fileOrIdentifier, juce::AudioPluginFormat& format) const;

private:
    static std::string keyOf(const juce::PluginDescription& type);

    std::vector<juce::PluginDescription> oldestFirst;
    std::unordered_map<std::string, std::size_t> indexByKey; // keyOf -> position in oldestFirst
};

} // namespace quenlar::engine

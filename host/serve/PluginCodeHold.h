#pragma once
// What keeps a plugin's code loaded and started in a plugin host kept warm
// between offline instances. A VST3 module is entered when its first instance
// is made and left (its library unloaded) when its last goes; entering it again
// costs far more than making another instance. So after an offline instance is
// made, the host keeps one default instance of the same plugin file, never
// prepared nor played: the next offline instance, made from its own stored
// state as every instance is, finds the module entered. Main thread of the host.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace quenlar::host {

class PluginCodeHold {
public:
    // Plugin files held at most; the one held longest is let go for a new one.
    static constexpr std::size_t kMaxHeld = 4;

    // Once an offline instance of `description` exists: makes and keeps a
    // default instance of it, unless its file is held already. Returns whether
    // the file is held afterwards.
    bool keepFor(const juce::PluginDescription& description, juce::AudioPluginFormatManager& formats);
    // Plugin files held now.
    std::size_t size() const { return held_.size(); }
    bool holds(const std::string& fileOrIdentifier) const;

private:
    std::deque<std::pair<std::string, std::unique_ptr<juce::AudioPluginInstance>>> held_; // oldest first
};

} // namespace quenlar::host

/*
 * Keeps default plugin instances keyed by file in a deque, oldest first, holding at most kMaxHeld
 * of them and dropping the oldest to make room.
 */
#include "host/serve/PluginCodeHold.h"

#include <algorithm>

namespace quenlar::host {
namespace {

// These values are only for creating the instance, which is never prepared nor played.
constexpr double kHeldRate = 44100.0;
constexpr int kHeldBlock = 512;

} // namespace

bool PluginCodeHold::holds(const std::string& fileOrIdentifier) const {
    return std::any_of(held_.begin(), held_.end(), [&](const auto& entry) { return entry.first == fileOrIdentifier; });
}

bool PluginCodeHold::keepFor(const juce::PluginDescription& description, juce::AudioPluginFormatManager& formats) {
    const std::string file = description.fileOrIdentifier.toStdString();
    // With an empty file there is nothing to key the entry by, so it is reported as not held.
    if (file.empty())
        return false;
    if (holds(file))
        return true;
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> instance =
        formats.createPluginInstance(description, kHeldRate, kHeldBlock, error);
    if (instance == nullptr)
        return false;
    // Eviction happens only after creation succeeds, so a failed creation leaves the held files as
    // they were.
    if (held_.size() >= kMaxHeld)
        held_.pop_front();
    held_.emplace_back(file, std::move(instance));
    return true;
}

} // namespace quenlar::host

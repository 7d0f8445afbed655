#include "engine/assets/Assets.h"

#include "engine/assets/AssetLoader.h"
#include "engine/assets/AudioFileProbe.h"
#include "engine/platform/CanonicalPath.h"

namespace quenlar::engine {

std::shared_ptr<const AudioAsset> Assets::load(const std::string& path, double sessionRate, std::string& code,
                                               std::string& message) {
    const std::string key = canonicalPath(path);
    const auto cached = cache.find(key);
    if (cached != cache.end() && isAtRate(*cached->second, sessionRate))
        return cached->second;
    // The loader and its messages see the path as the caller spelled it.
    auto asset = AssetLoader::load(path, sessionRate, code, message);
    if (asset)
        cache[key] = asset;
    return asset;
}

std::shared_ptr<const AudioAsset> Assets::cachedAt(const std::string& path, double sessionRate) const {
    const auto cached = cache.find(canonicalPath(path));
    return cached != cache.end() && isAtRate(*cached->second, sessionRate) ? cached->second : nullptr;
}

void Assets::enter(const std::string& path, std::shared_ptr<const AudioAsset> asset) {
    cache[canonicalPath(path)] = std::move(asset);
}

void Assets::dropOtherRates(double sessionRate) {
    std::erase_if(cache, [&](const auto& entry) { return !isAtRate(*entry.second, sessionRate); });
    stretchedRenderings.dropKeptNotAt(sessionRate); // made from sources of another rate: never asked for again
}

void Assets::clear() {
    cache.clear();
    stretchedRenderings.dropKept();
}

nlohmann::json Assets::probe(const nlohmann::json& params, std::string& code, std::string& message) {
    return AudioFileProbe::probe(params, code, message);
}

} // namespace quenlar::engine

// Audio files as the session sees them: loading assets at the session rate
// (through the in-memory asset cache and the asset cache files) and probing
// files for the front end.

#include "engine/engine_core/EngineCore.h"

#include "engine/engine_core/AssetLoader.h"
#include "engine/model/AudioAsset.h"


namespace quenlar::engine {

std::shared_ptr<const AudioAsset> EngineCore::loadAsset(const std::string& path, std::string& code,
                                                        std::string& message) {
    // An asset made at another session rate (before a load or undo changed it)
    // would play at the wrong speed: it is decoded again at this rate.
    if (const auto cached = assetCache.find(path);
        cached != assetCache.end() && isAtRate(*cached->second, session.sampleRate))
        return cached->second;
    auto asset = AssetLoader::load(path, session.sampleRate, code, message);
    if (asset)
        assetCache[path] = asset;
    return asset;
}

} // namespace quenlar::engine

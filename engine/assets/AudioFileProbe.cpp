#include "engine/assets/AudioFileProbe.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/assets/AssetMessages.h"
#include "engine/assets/AudioFileDecoder.h"

#include <memory>

namespace quenlar::engine {

nlohmann::json AudioFileProbe::probe(const nlohmann::json& params, std::string& code, std::string& message) {
    const nlohmann::json* paths = bridge::Params(params).array("filePaths");
    if (paths == nullptr) {
        code = errors::kBadParams;
        message = asset_msg::kProbeRequires;
        return nlohmann::json::object();
    }

    auto files = nlohmann::json::array();
    for (const auto& element : *paths) {
        if (!element.is_string())
            continue;
        const std::string path = element.get<std::string>();
        nlohmann::json entry = {{"filePath", path}};
        AudioFileDecoder::OpenError error = AudioFileDecoder::OpenError::none;
        const auto decoder = AudioFileDecoder::open(path, error);
        // The loader refuses a file that holds no audio frames (whatever its
        // header promises); the probe says so too.
        const std::int64_t length = decoder ? decoder->lengthFrames() : 0;
        if (error == AudioFileDecoder::OpenError::notFound) {
            entry["error"] = std::string(asset_msg::kAudioFileNotFoundPrefix) + path;
        } else if (decoder == nullptr || length <= 0) {
            entry["error"] = std::string(asset_msg::kUnreadableAudioPrefix) + path;
        } else {
            entry["channels"] = decoder->numChannels();
            entry["sampleRate"] = decoder->sampleRate();
            entry["lengthSamples"] = length;
        }
        files.push_back(std::move(entry));
    }
    return {{"files", std::move(files)}};
}

} // namespace quenlar::engine

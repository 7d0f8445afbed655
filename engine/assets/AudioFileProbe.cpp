#include "engine/assets/AudioFileProbe.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/assets/AssetMessages.h"
#include "engine/assets/AudioFileDecoder.h"
#include "engine/assets/IsolatedDecodeCheck.h"

#include <unistd.h>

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
        int childOnlyFd = -1;
        const auto decoder = AudioFileDecoder::open(path, error, &childOnlyFd);
        // A file the engine may not decode is measured by a child, which only
        // opens it (the full decode waits for the file's first load).
        IsolatedDecodeCheck::Measured measured;
        if (error == AudioFileDecoder::OpenError::childOnly) {
            if (!IsolatedDecodeCheck::measure(childOnlyFd, true, measured))
                measured.frames = 0;
            ::close(childOnlyFd);
        } else if (decoder != nullptr) {
            measured = {decoder->numChannels(), decoder->sampleRate(), decoder->lengthFrames(), decoder->sampleLimit()};
        }
        // The loader refuses a file that holds no audio frames (whatever its
        // header promises); the probe says so too.
        if (error == AudioFileDecoder::OpenError::notFound) {
            entry["error"] = std::string(asset_msg::kAudioFileNotFoundPrefix) + path;
        } else if (error == AudioFileDecoder::OpenError::linksDiffer || measured.linksDiffer) {
            entry["error"] = std::string(asset_msg::kLinksDifferPrefix) + path;
        } else if (measured.frames <= 0) {
            entry["error"] = std::string(asset_msg::kUnreadableAudioPrefix) + path;
        } else {
            entry["channels"] = measured.channels;
            entry["sampleRate"] = measured.sampleRate;
            entry["lengthSamples"] = measured.frames;
        }
        files.push_back(std::move(entry));
    }
    return {{"files", std::move(files)}};
}

} // namespace quenlar::engine

/*
 * Reports the channel count, sample rate and length of each listed file by opening a reader
 * through the given format manager, without decoding audio. A missing or non-array "filePaths"
 * fails the whole call with bad-params and an empty object. A problem with one file goes into that
 * file's entry as an error instead.
 */
#include "engine/engine_core/AudioFileProbe.h"

#include "bridge/ErrorCodes.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace quenlar::engine {

nlohmann::json AudioFileProbe::probe(juce::AudioFormatManager& formats, const nlohmann::json& params,
                                     std::string& code, std::string& message) {
    const auto paths = params.find("filePaths");
    if (paths == params.end() || !paths->is_array()) {
        code = errors::kBadParams;
        message = errors::msg::kProbeRequires;
        return nlohmann::json::object();
    }

    auto files = nlohmann::json::array();
    for (const auto& element : *paths) {
        // Non-string elements get no entry, so "files" can be shorter than "filePaths".
        if (!element.is_string())
            continue;
        const std::string path = element.get<std::string>();
        nlohmann::json entry = {{"filePath", path}};
        const juce::File file(juce::String::fromUTF8(path.c_str()));
        if (!file.existsAsFile()) {
            entry["error"] = std::string(errors::msg::kAudioFileNotFoundPrefix) + path;
        } else if (std::unique_ptr<juce::AudioFormatReader> reader{formats.createReaderFor(file)}) {
            entry["channels"] = static_cast<int>(reader->numChannels);
            entry["sampleRate"] = reader->sampleRate;
            entry["lengthSamples"] = static_cast<std::int64_t>(reader->lengthInSamples);
        } else {
            entry["error"] = std::string(errors::msg::kUnreadableAudioPrefix) + path;
        }
        files.push_back(std::move(entry));
    }
    return {{"files", std::move(files)}};
}

} // namespace quenlar::engine

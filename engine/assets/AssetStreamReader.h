#pragma once
// Reads a decoder's audio into an AudioAsset at the target rate in one streaming
// pass: the file is decoded in chunks on the calling thread while each channel
// of the previous chunk is resampled on its own worker thread by its own
// ChannelResampler, and the results are written straight to their place. When
// the decoder vouches for its length (PCM checked against the file), the asset
// is one planar block sized exactly and never zero-filled; otherwise each channel
// grows with the audio found, so no header's claim is ever allocated.
// Main thread (AssetLoader), under the core mutex, or the checker's child
// (readToFile); the workers live for one read.

#include "engine/model/AudioAsset.h"

#include <functional>
#include <thread>

namespace quenlar::engine {

class AudioFileDecoder;

class AssetStreamReader {
public:
    // Fills `asset` (empty) with the decoder's audio at `targetRate`, resampled
    // when the file's rate differs by more than 1e-6 Hz. False when the file holds
    // no audio although its header promised some, or when a channel would hold
    // more frames than an int counts. May throw std::bad_alloc.
    static bool read(AudioFileDecoder& decoder, double targetRate, AudioAsset& asset);

    // What readToFile wrote: the samples' channels, frames and rate, and the
    // source's own rate.
    struct Written {
        int channels = 0;
        std::int64_t frames = 0;
        double sampleRate = 0.0;
        double sourceRate = 0.0;
        // Set, also when the read fails, when a write to the file failed for
        // the process's file-size limit (RLIMIT_FSIZE).
        bool outputLimited = false;
    };
    // The same read, written in place into the open file `fd` laid out as an
    // asset cache file (LayoutFileWriter, from offset 0): the file is planned for
    // `plannedFrames` frames of the source (believed as far as a declared
    // length is), grown or shrunk to the audio found, and its header written
    // last. False as for read(), or when the file cannot be sized or written.
    // The checker's child.
    static bool readToFile(AudioFileDecoder& decoder, double targetRate, std::int64_t plannedFrames, int fd,
                           Written& written);

    // round(toRate * frames / fromRate), the length of a resampled channel.
    static std::int64_t resampledLength(std::int64_t frames, double fromRate, double toRate);

    // Starts one channel worker running `work`. Tests replace it with one that
    // throws std::system_error, as std::thread does when no thread can be had;
    // the channels are then converted on the calling thread.
    using ThreadStarter = std::thread (*)(std::function<void()> work);
    static ThreadStarter threadStarter;
};

} // namespace quenlar::engine

#pragma once
// Reads a decoder's audio into an AudioAsset at the target rate in one streaming
// pass: the file is decoded in chunks on the calling thread while each channel
// of the previous chunk is resampled on its own worker thread by its own
// ChannelResampler, and the results are written straight to their place. When
// the decoder vouches for its length (PCM checked against the file), the asset
// is one planar block sized exactly and never zero-filled; otherwise each channel
// grows with the audio found, so no header's claim is ever allocated.
// Main thread (AssetLoader), under the core mutex; the workers live for one read.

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

    // round(toRate * frames / fromRate), the length of a resampled channel.
    static std::int64_t resampledLength(std::int64_t frames, double fromRate, double toRate);

    // Starts one channel worker running `work`. Tests replace it with one that
    // throws std::system_error, as std::thread does when no thread can be had;
    // the channels are then converted on the calling thread.
    using ThreadStarter = std::thread (*)(std::function<void()> work);
    static ThreadStarter threadStarter;
};

} // namespace quenlar::engine

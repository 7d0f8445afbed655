#pragma once
// A decode child's samples sent to the engine down a pipe, for a file whose
// samples no file takes: the process's file-size limit (RLIMIT_FSIZE) bounds
// an in-memory file as well, a pipe it does not bound. The child sends a
// header (channels, frames, rate, source rate), then each channel's frames in
// turn as 32-bit floats in the machine's order; the engine reads them into one
// block of its own memory while it waits for the child's answer. The engine
// decodes nothing: it takes samples a child made, and only as many as the
// header announced, with a header within bounds.
// send: the checker's child. The rest: the engine's thread that asks the
// checker (IsolatedDecodeCheck), one reader at a time.

#include "engine/model/AudioAsset.h"

#include <cstdint>
#include <memory>

namespace quenlar::engine {

class DecodedSamplePipe {
public:
    // Sends the asset's samples down `fd`; false when a write failed.
    static bool send(int fd, const AudioAsset& asset, double sourceRate);

    DecodedSamplePipe() = default;
    ~DecodedSamplePipe();
    DecodedSamplePipe(const DecodedSamplePipe&) = delete;
    DecodedSamplePipe& operator=(const DecodedSamplePipe&) = delete;

    // A new pipe, whatever an earlier one held dropped; false when none can be had.
    bool open();
    // The end the child writes to: passed to it, then closed here.
    int writeEnd() const noexcept { return writeFd; }
    void closeWriteEnd();
    int readEnd() const noexcept { return readFd; }

    // Takes what has arrived, without waiting. False once what came cannot be
    // the samples (a header out of bounds, more bytes than it announced, no
    // memory for them); nothing more is taken then.
    bool readAvailable();
    // Takes the rest, up to the pipe's end (once every write end is closed),
    // waiting at most kQuietMs for each piece: the samples when they are all
    // there, as `channels` x `frames` at `sampleRate`; empty otherwise.
    std::shared_ptr<const AudioAsset> finish(int channels, std::int64_t frames, double sampleRate);

    struct Header {
        std::int32_t channels = 0;
        std::int32_t zero = 0;
        std::int64_t frames = 0;
        double sampleRate = 0.0;
        double sourceRate = 0.0;
    };
    static constexpr int kMaxChannels = 64;
    static constexpr int kQuietMs = 2000;

private:
    void closeAll();

    int readFd = -1;
    int writeFd = -1;
    Header header;
    std::size_t headerBytes = 0;
    std::shared_ptr<AudioAsset> asset;
    std::size_t expected = 0;   // sample bytes the header announced
    std::size_t received = 0;
    bool failed = false;
};

} // namespace quenlar::engine

#pragma once
// The first decode of a file by a library that can fail on hostile input in a
// way no check before the call can rule out (libvorbisfile, FFmpeg's demuxers
// and decoders: a division by zero, a stray read) happens in a child process,
// never in the engine. quenlar-audio-check runs as a server, started on the
// first file that needs a check and again whenever it has ended; for each file
// it forks a child of its own (DecodeCheckServer), which opens the file on the
// engine's own descriptor (handed over the server's socket), measures it and
// decodes every frame as the engine will. Only a file whose check ended
// normally is then decoded in the engine; a file whose check died of it (a
// signal, an error) is unreadable. Verdicts are kept by the file's identity
// (device, inode, size, and the modification and status change times to the
// nanosecond), so a file is checked once per run however often it is probed or
// loaded, and any write to it is checked again: a writer can set the
// modification time back, never the change time. A check the file was written
// to meanwhile keeps no verdict.
// A check that did not end says nothing about the file: the file is refused
// this time, no verdict is kept, and its next use checks it again. That is a
// checker (server or child) held stopped, seen so on kStoppedLooks looks
// kLookMs apart, or silent: the child signs its decode's progress
// (DecodeProgress) and the server passes the signs on, so a decode that stops
// moving (asleep, or spinning) is given up after kChildSilenceMs, a server
// that says nothing after kServerSilenceMs, however long a moving decode
// takes; one that waits for a CPU on a loaded machine is waited for longer. A request therefore
// never waits long on a checker that does nothing.
// The engine turns the check on at start-up (enable); programs that never turn
// it on (unit tests, fuzz programs, the checker itself) decode in process.
// Main thread or any other: the verdicts are under a mutex of their own, and
// the server takes one request at a time (other callers wait their turn).

#include "engine/model/AudioAsset.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace quenlar::engine {

class IsolatedDecodeCheck {
public:
    // Turns the check on with the checker program at `checkerPath`, each file's
    // check limited to `timeLimitMs`; an empty path (no checker beside the
    // engine) refuses every file the check would cover rather than decoding it
    // unchecked.
    static void enable(const std::string& checkerPath, int timeLimitMs = kTimeLimitMs);
    // enable() with the quenlar-audio-check found beside the running program;
    // false when there is none (the covered files are then refused).
    static bool enableBesideThisProgram();
    static constexpr const char* kCheckerName = "quenlar-audio-check";
    static bool enabled();

    // Whether the file open on `fd` (a regular file, as fstat gives it) may be
    // decoded in this process: true when the check is off, when an earlier check
    // of the same unchanged file passed, or when the checker, run now on it,
    // ends normally. Blocks until the check has ended or been given up.
    static bool passes(int fd);

    // What a child measured of a file, opening it as AudioFileDecoder does:
    // its channels, own rate, length (AudioFileDecoder::lengthFrames; -1 when
    // not asked for) and sample range (AudioFileDecoder::sampleLimit).
    struct Measured {
        int channels = 0;
        double sampleRate = 0.0;
        std::int64_t frames = -1;
        float sampleLimit = 0.0f;
        bool linksDiffer = false;   // refused: a chain whose links differ in shape
    };
    // Has a child open the file on `fd` and measure it (its length too when
    // `withLength`), nothing decoded in this process. False when the check is
    // off, no decoder takes the file, the child died on it, or its work did not
    // end (given up as a check is; nothing is kept, the next call asks again).
    // A measure with the length is kept by the file's identity: the same
    // unchanged file is not measured again.
    static bool measure(int fd, bool withLength, Measured& measured);

    // What a child decoded: the samples' channels, frames and rate, and the
    // source's own rate.
    struct Decoded {
        int channels = 0;
        std::int64_t frames = 0;
        double sampleRate = 0.0;
        double sourceRate = 0.0;
        bool linksDiffer = false;     // refused: a chain whose links differ in shape
        bool outputLimited = false;   // the output passed the file-size limit (RLIMIT_FSIZE)
    };
    // Has a child decode the file on `fd`, resampled to `targetRate` as the
    // asset loader resamples (AssetStreamReader), and write the samples from
    // offset 0 of `outputFd` laid out as an asset cache file (AssetCacheFile).
    // False as for measure(), when the file holds no audio, or when the output
    // cannot take the samples (outputLimited when a file-size limit stopped it:
    // that says nothing about the file).
    static bool decode(int fd, double targetRate, int outputFd, Decoded& decoded);
    // The same decode, the samples sent down a pipe into this process's memory
    // (DecodedSamplePipe), which no file-size limit bounds: for a file whose
    // samples pass the limit. Empty as for decode().
    static std::shared_ptr<const AudioAsset> decodeToMemory(int fd, double targetRate, Decoded& decoded);
    static constexpr int kMaxChannels = 64;

    // Requests made to the checker by this process (checks, measures, decodes;
    // whatever came of them): for tests of the verdict cache and the loader.
    static std::int64_t checksRun();
    // Starts of the checker server, and the running one's pid (-1: none): for tests.
    static std::int64_t serverStarts();
    static pid_t serverPid();

    // What the one-shot checker writes on its standard output when it ended
    // normally, and the server's answer for a file whose check did.
    static constexpr const char* kCheckedLine = "checked\n";
    // The first word of the server's answer for a check that did not end.
    static constexpr const char* kUndecidedWord = "undecided";
    // The first words of a child's answers to a measure and a decode.
    static constexpr const char* kMeasuredWord = "measured";
    static constexpr const char* kDecodedWord = "decoded";
    // A child's answers to a measure or decode of a chain whose links differ
    // in shape, and to a decode whose output a file-size limit stopped.
    static constexpr const char* kLinksDifferLine = "links differ\n";
    static constexpr const char* kOutputLimitedLine = "output limited\n";
    // A sign of life of the child's decode, passed on by the server; at most one
    // per kProgressSignMs.
    static constexpr char kProgressSign = '.';
    static constexpr int kProgressSignMs = 100;
    // How a checker that does nothing is told: looks at its run state
    // kLookMs apart (stopped on kStoppedLooks in a row: longer than a tracer's
    // passing stops), and the longest silences of a child and of the server.
    static constexpr int kLookMs = 75;
    static constexpr int kStoppedLooks = 3;
    static constexpr int kChildSilenceMs = 900;
    static constexpr int kServerSilenceMs = 1200;
    // A server just started says kProgressSign once it runs; until then (its
    // program and libraries loading) it may be silent this long.
    static constexpr int kServerStartMs = 10'000;
    // A checker that is runnable but gets little CPU (a loaded machine) is
    // waited for longer, up to this much silence (SilenceWatch).
    static constexpr int kLongestSilenceMs = 10'000;
    // While its child works, the server says so at least this often.
    static constexpr int kKeepAliveMs = 300;
    // The longest a check may take however it moves on (it is then left
    // undecided): a full decode of hours of compressed audio takes seconds.
    static constexpr int kTimeLimitMs = 300'000;
};

} // namespace quenlar::engine

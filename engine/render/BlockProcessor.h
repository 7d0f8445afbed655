#pragma once
// Real-time code: process() runs on the audio thread (or the test pump's
// thread), takes no lock and allocates nothing.

#include "engine/render/TempoTable.h"

#include <cstdint>

namespace quenlar::engine {

class GraphHolder;
class MixWorkerPool;
class Transport;
struct GraphSnapshot;
struct HardwareLayout;
struct MidiInputRing;
struct RenderTrack;
struct LoopRange;

// The block path's ways out to the rest of the engine: the recorder and the MIDI
// output device. Called on the audio thread; the defaults do nothing.
class BlockIo {
public:
    virtual ~BlockIo() = default;
    // The block's input for timeline samples [blockStart, blockStart + numFrames).
    virtual void captureInput(const float* const* inputs, int numInputs, std::int64_t blockStart,
                              std::int64_t numFrames) noexcept {
        (void)inputs, (void)numInputs, (void)blockStart, (void)numFrames;
    }
    // MIDI output, once per device block: beginMidiOut takes the open device for
    // the block (false: none is open, nothing is sent); the four senders go to it
    // at once, on MIDI channel 1, `offset` being the message's sample counted from
    // the block's start; endMidiOut closes a block that began with true.
    virtual bool beginMidiOut() noexcept { return false; }
    virtual void midiNoteOn(std::uint8_t note, std::uint8_t velocity, std::int64_t offset) noexcept {
        (void)note, (void)velocity, (void)offset;
    }
    virtual void midiNoteOff(std::uint8_t note, std::int64_t offset) noexcept { (void)note, (void)offset; }
    virtual void midiController(std::uint8_t number, std::uint8_t value, std::int64_t offset) noexcept {
        (void)number, (void)value, (void)offset;
    }
    virtual void midiAllNotesOff(std::int64_t offset) noexcept { (void)offset; }
    virtual void endMidiOut(int numSamples) noexcept { (void)numSamples; }
};

// One device block at a time: takes the current graph, advances the transport
// through the loop, hands the input to the recorder, mixes, sends MIDI out, adds
// the metronome, count-in and preview clicks, fades in after a jump of the
// playhead and, once the transport stops, runs the stop tail. It reads and
// advances the transport, takes the graph the holder publishes, drains the
// MIDI input ring and hands input and MIDI out through io; all of them outlive
// it. pool may be null: the mixer's passes then run on the block's thread. The
// state below is the audio thread's own.
class BlockProcessor {
public:
    BlockProcessor(Transport& transport, GraphHolder& graph, MixWorkerPool* pool, MidiInputRing& midiInput,
                   BlockIo& io) noexcept
        : transport(transport), graph(graph), pool(pool), midiInput(midiInput), io(io) {}

    BlockProcessor(const BlockProcessor&) = delete;
    BlockProcessor& operator=(const BlockProcessor&) = delete;

    // ins may be null; outs has numOuts channel pointers, each possibly null;
    // layout may be null (the first 16 device channels carry the main pair).
    void process(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                 const HardwareLayout* layout) noexcept;

    // Samples of stop tail still to run (for tests and diagnostics; audio thread).
    std::int64_t tailRemainingSamples() const noexcept { return tailRemaining; }

private:
    void playingBlock(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                      const HardwareLayout* layout) noexcept;
    void stoppedBlock(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                      const HardwareLayout* layout) noexcept;
    // The first stopped block after playing: the tail starts where playback was.
    void startTail(const GraphSnapshot& g) noexcept;
    // The stopped block's mix: the tail and live input, sub-block by sub-block.
    void mixStopped(const GraphSnapshot& g, bool live, const float* const* ins, int numIns, float* const* outs,
                    int numOuts, int numSamples, const HardwareLayout* layout) noexcept;
    // Ends the tail once its clip fade is over and the block's output is silent.
    void endTailWhenSilent(float* const* outs, int numOuts, int numSamples) noexcept;
    // The MIDI-out tracks' events of timeline [p, p + n), the sub-block at device offset o.
    void sendMidiOut(const GraphSnapshot& g, const LoopRange& loop, std::int64_t p, std::int64_t n,
                     std::int64_t o) noexcept;
    void sendTrackWindow(const RenderTrack& track, std::int64_t from, std::int64_t to, std::int64_t offset) noexcept;
    // Note-offs at device offset o for the notes the MIDI-out tracks hold at timeline `at`.
    void releaseMidiOut(const GraphSnapshot& g, std::int64_t at, std::int64_t o) noexcept;
    // What the MIDI-out tracks' clips hold at timeline `at` (controllers' last
    // values, note-ons of the held notes), sent at device offset o: playback starts there.
    void chaseMidiOut(const GraphSnapshot& g, std::int64_t at, std::int64_t o) noexcept;
    void chaseTrackOut(const RenderTrack& track, std::int64_t at, std::int64_t o) noexcept;
    void countInStep(float* left, float* right, std::int64_t numSamples) noexcept;
    void previewStep(float* left, float* right, std::int64_t numSamples) noexcept;

    Transport& transport;
    GraphHolder& graph;
    MixWorkerPool* pool;
    MidiInputRing& midiInput;
    BlockIo& io;

    bool wasPlaying = false;
    bool midiOut = false;                // this block sends to an open MIDI output
    float fadeInGain = 1.0f;             // 1: no fade-in running
    std::int64_t expectedPosition = -1;  // where the next playing block should start
    bool wrappedAtEnd = false;           // the last playing sub-block ended at the loop end
    std::int64_t tailRemaining = 0;
    std::int64_t tailElapsed = 0;
    std::int64_t tailPosition = 0;
    TempoGrid grid;                      // last consistent copy of the tempo table
    std::uint32_t gridVersion = 0;
};

} // namespace quenlar::engine

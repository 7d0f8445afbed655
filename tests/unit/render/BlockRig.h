#pragma once
// The block path with what it reads and writes, driven directly by tests: a
// graph holder, a transport, a MIDI input ring and a MIDI output that records
// what it is sent.

#include "engine/model/IRealtimeProcessor.h"
#include "engine/model/MidiInputRing.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/render/BlockProcessor.h"
#include "engine/render/GraphHolder.h"
#include "engine/render/TempoTable.h"
#include "engine/render/Transport.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace quenlar::engine::testing {

struct SentMidi {
    int kind; // 0 note-on, 1 note-off, 2 controller, 3 all notes off
    int number;
    int value;
    std::int64_t time; // device samples: the blocks sent to before, plus the offset in the block
};

class BlockRig : public BlockIo {
public:
    // With workers, every pass of every block is spread over all of them, so
    // the tests see the workers at work whatever the passes cost.
    explicit BlockRig(int workers = 0)
        : pool(workers > 0 ? std::make_unique<MixWorkerPool>(workers, MixWorkerPool::Spread::everyWorker) : nullptr),
          processor(transport, graph, pool.get(), ring, *this) {}

    // One block into `channels` output buffers of n samples, zeroed first.
    void block(int n, int channels = 2, const HardwareLayout* layout = nullptr, const float* const* ins = nullptr,
               int numIns = 0) {
        out.assign(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(n), 0.0f));
        ptrs.clear();
        for (auto& ch : out)
            ptrs.push_back(ch.data());
        processor.process(ins, numIns, ptrs.data(), channels, n, layout);
        for (int c = 0; c < channels && c < 2; ++c)
            history[static_cast<std::size_t>(c)].insert(history[static_cast<std::size_t>(c)].end(), out[c].begin(), out[c].end());
    }

    void loop(std::int64_t start, std::int64_t end) {
        transport.loop.start.store(start);
        transport.loop.end.store(end);
        transport.loop.enabled.store(true);
    }

    // BlockIo
    void captureInput(const float* const*, int, std::int64_t start, std::int64_t frames) noexcept override {
        captures.push_back({start, frames});
    }
    bool beginMidiOut() noexcept override {
        ++midiBlocks;
        return midiOpen;
    }
    void midiNoteOn(std::uint8_t note, std::uint8_t velocity, std::int64_t offset) noexcept override {
        sent.push_back({0, note, velocity, clock + offset});
    }
    void midiNoteOff(std::uint8_t note, std::int64_t offset) noexcept override {
        sent.push_back({1, note, 0, clock + offset});
    }
    void midiController(std::uint8_t number, std::uint8_t value, std::int64_t offset) noexcept override {
        sent.push_back({2, number, value, clock + offset});
    }
    void midiAllNotesOff(std::int64_t offset) noexcept override { sent.push_back({3, 0, 0, clock + offset}); }
    void endMidiOut(int numSamples) noexcept override { clock += numSamples; }

    // Notes the MIDI output holds now: note-ons minus note-offs, all-notes-off clearing all.
    int midiOutHeld() const {
        std::array<int, 256> held{};
        for (const SentMidi& m : sent) {
            if (m.kind == 0)
                ++held[static_cast<std::size_t>(m.number)];
            else if (m.kind == 1 && held[static_cast<std::size_t>(m.number)] > 0)
                --held[static_cast<std::size_t>(m.number)];
            else if (m.kind == 3)
                held.fill(0);
        }
        int count = 0;
        for (int h : held)
            count += h > 0 ? 1 : 0;
        return count;
    }

    GraphHolder graph;
    Transport transport;
    MidiInputRing ring;
    std::unique_ptr<MixWorkerPool> pool;
    BlockProcessor processor;

    bool midiOpen = false;
    int midiBlocks = 0;       // blocks that asked for the MIDI output
    std::int64_t clock = 0;   // samples of the blocks that sent to the open output
    std::vector<SentMidi> sent;
    std::vector<std::pair<std::int64_t, std::int64_t>> captures;
    std::vector<std::vector<float>> out;
    std::vector<float*> ptrs;
    std::array<std::vector<float>, 2> history; // every block's main pair, concatenated
};

// The grid of one tempo at `rate` in num/den: one segment from sample 0.
inline TempoGrid steadyGrid(double rate, double bpm, int num, int den) {
    TempoGrid g;
    g.count = 1;
    g.samplesPerBeat[0] = rate * 60.0 / bpm * (4.0 / den);
    g.numerator = num;
    g.sampleRate = rate;
    return g;
}

} // namespace quenlar::engine::testing

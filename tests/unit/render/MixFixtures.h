#pragma once
// Small graphs, assets and processors made in the tests: DC and ramp clips, an
// instrument that records what it is given, effects that count their calls.

#include "engine/dsp/IDsp.h"
#include "engine/model/AudioAsset.h"
#include "engine/render/ChainSuspendState.h"
#include "engine/render/FaderRamp.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/MixScratch.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quenlar::engine::testing {

// An asset whose channel c holds value(c, frame) for `frames` frames.
inline std::shared_ptr<const AudioAsset> makeAsset(int channels, std::int64_t frames,
                                                   const std::function<float(int, std::int64_t)>& value) {
    auto asset = std::make_shared<AudioAsset>();
    asset->sampleRate = 48000.0;
    asset->channels.resize(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        auto& ch = asset->channels[static_cast<std::size_t>(c)];
        ch.resize(static_cast<std::size_t>(frames));
        for (std::int64_t f = 0; f < frames; ++f)
            ch[static_cast<std::size_t>(f)] = value(c, f);
    }
    return asset;
}

// Constant `level` on every channel.
inline std::shared_ptr<const AudioAsset> dcAsset(int channels, std::int64_t frames, float level = 1.0f) {
    return makeAsset(channels, frames, [level](int, std::int64_t) { return level; });
}

// Channel c holds c + 1 (so 1, 2, 3...), to see which channel went where.
inline std::shared_ptr<const AudioAsset> channelIndexAsset(int channels, std::int64_t frames) {
    return makeAsset(channels, frames, [](int c, std::int64_t) { return static_cast<float>(c + 1); });
}

inline RenderClip clipOf(std::shared_ptr<const AudioAsset> asset, std::int64_t start, std::int64_t length,
                         std::int64_t sourceOffset = 0) {
    RenderClip clip;
    clip.asset = std::move(asset);
    clip.timelineStartSample = start;
    clip.lengthSamples = length;
    clip.sourceOffsetSamples = sourceOffset;
    return clip;
}

inline RenderTrack trackOf(const std::string& id, int channels = 2) {
    RenderTrack t;
    t.id = id;
    t.channels = channels;
    t.ramp = std::make_shared<FaderRamp>();
    return t;
}

inline RenderBus busOf(const std::string& id, int channels = 2) {
    RenderBus b;
    b.id = id;
    b.channels = channels;
    b.ramp = std::make_shared<FaderRamp>();
    return b;
}

inline std::shared_ptr<GraphSnapshot> graphOf(std::vector<RenderTrack> tracks, std::vector<RenderBus> buses = {}) {
    auto g = std::make_shared<GraphSnapshot>();
    g->tracks = std::move(tracks);
    g->buses = std::move(buses);
    g->masterRamp = std::make_shared<FaderRamp>();
    g->keySlots.assign(g->tracks.size(), -1);
    g->scratch = std::make_shared<MixScratch>(g->tracks.size() + g->buses.size() + 2);
    return g;
}

// One recorded event with the call it came in and the block offset of that call.
struct SeenEvent {
    MidiEventCompact event;
    std::int64_t callStart = 0; // samples rendered by this instrument before the call
};

// An instrument that outputs `level` on both sides while any note is held and
// records every event and every call.
class RecordingInstrument final : public IDsp {
public:
    const char* type() const override { return "test-instrument"; }
    void prepare(double, int) override {}
    void reset() override {}
    bool isInstrument() const override { return true; }
    bool setParam(const std::string&, float) override { return false; }
    json params() const override { return json::object(); }
    void process(float* const* ch, int numChannels, int n) override { processMidi(ch, numChannels, n, nullptr, 0); }
    void processMidi(float* const* ch, int, int n, const MidiEventCompact* events, int count) override {
        calls.push_back({n, count});
        maxEventsPerCall = std::max(maxEventsPerCall, count);
        int next = 0;
        for (int i = 0; i < n; ++i) {
            for (; next < count && std::max(0, events[next].offset) <= i; ++next)
                apply(events[next]);
            const float v = heldCount() > 0 ? level : 0.0f;
            ch[0][i] += v;
            ch[1][i] += v;
        }
        for (; next < count; ++next)
            apply(events[next]);
        rendered += n;
    }
    void allNotesOff() override {
        held.fill(0);
        ++allNotesOffCalls;
    }

    int heldCount() const {
        int c = 0;
        for (int h : held)
            c += h > 0 ? 1 : 0;
        return c;
    }

    float level = 0.25f;
    std::array<int, 256> held{};
    std::vector<SeenEvent> seen;
    std::vector<std::pair<int, int>> calls; // (samples, events)
    int maxEventsPerCall = 0;
    int allNotesOffCalls = 0;
    std::int64_t rendered = 0;

private:
    void apply(const MidiEventCompact& e) {
        seen.push_back({e, rendered});
        if (e.isCc)
            return;
        if (e.on && e.value > 0)
            ++held[e.number];
        else if (held[e.number] > 0)
            --held[e.number];
    }
};

// An effect that adds `offset` to every sample and counts its process calls.
class CountingEffect final : public IDsp {
public:
    explicit CountingEffect(float offset = 0.0f, float scale = 1.0f) : offset(offset), scale(scale) {}
    const char* type() const override { return "test-effect"; }
    void prepare(double, int) override {}
    void reset() override {}
    bool setParam(const std::string& name, float value) override {
        lastParam = name;
        lastValue = value;
        ++paramCalls;
        return true;
    }
    json params() const override { return json::object(); }
    void process(float* const* ch, int numChannels, int n) override {
        ++calls;
        for (int c = 0; c < numChannels; ++c)
            if (ch[c] != nullptr)
                for (int i = 0; i < n; ++i)
                    ch[c][i] = ch[c][i] * scale + offset;
    }
    float offset;
    float scale;
    int calls = 0;
    int paramCalls = 0;
    std::string lastParam;
    float lastValue = 0.0f;
};

// A stereo output pair of `n` zeroed samples.
struct StereoOut {
    explicit StereoOut(std::size_t n) : left(n, 0.0f), right(n, 0.0f) {}
    float* const* channels() {
        ptrs = {left.data(), right.data()};
        return ptrs.data();
    }
    void clear() {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
    }
    std::vector<float> left;
    std::vector<float> right;
    std::array<float*, 2> ptrs{};
};

} // namespace quenlar::engine::testing

#pragma once
// Small graphs, assets and processors made in the tests: DC and ramp clips, an
// instrument that records what it is given, effects that count their calls.

#include "engine/dsp/IDsp.h"
#include "engine/model/AudioAsset.h"
#include "engine/render/AutomationCurve.h"
#include "engine/render/ChainSuspendState.h"
#include "engine/render/FaderRamp.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/MixScratch.h"

#include <array>
#include <cmath>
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

// An effect with memory and an automatable gain: y = gain x (x + 0.5 y of the
// sample before), carried across calls. Its output shows a block processed out
// of order or with a parameter set at the wrong block.
class FeedbackEffect : public IDsp {
public:
    const char* type() const override { return "test-feedback"; }
    void prepare(double, int) override {}
    void reset() override {}
    bool setParam(const std::string&, float value) override {
        gain = value;
        return true;
    }
    json params() const override { return json::object(); }
    void process(float* const* ch, int numChannels, int n) override {
        for (int c = 0; c < std::min(numChannels, 2); ++c)
            if (ch[c] != nullptr)
                for (int i = 0; i < n; ++i)
                    ch[c][i] = last[c] = gain * (ch[c][i] + 0.5f * last[c]);
    }
    float gain = 1.0f;
    float last[2] = {0.0f, 0.0f};
};

// A varied graph: 40 tracks of ramps, fades, pans, sends, effects (some with
// automated parameters) and fader automation into 4 buses, a bus effect with
// automation. With `keyed`, track 1's effect takes track 0 as its key input;
// without `effects`, the graph has no processor at all. Each call makes
// processors of its own.
inline std::shared_ptr<GraphSnapshot> variedGraph(bool keyed, bool effects = true) {
    const auto curve = [](std::vector<AutomationPoint> points) {
        return std::make_shared<const AutomationCurve>(std::move(points));
    };
    std::vector<RenderTrack> tracks;
    std::vector<InsertParamAutomation> automation;
    for (int k = 0; k < 40; ++k) {
        RenderTrack t = trackOf("t" + std::to_string(k), k % 3 == 0 ? 1 : 2);
        auto asset = makeAsset(2, 8192, [k](int c, std::int64_t f) {
            return std::sin(0.001f * static_cast<float>((k + 1) * (f + 7 * c)));
        });
        RenderClip clip = clipOf(asset, 100 * k, 6000);
        clip.fadeInSamples = 300;
        clip.fadeOutSamples = 200 + k;
        clip.fadeInCurve = static_cast<std::uint8_t>(k % 3);
        clip.gain = 0.5f + 0.01f * static_cast<float>(k);
        t.clips.push_back(clip);
        t.gain = 0.3f + 0.02f * static_cast<float>(k);
        t.pan = -0.8f + 0.04f * static_cast<float>(k);
        if (k % 4 == 1)
            t.panL = -0.2f;
        t.outBus = k % 5 == 0 ? -1 : k % 4;
        t.sends = {{(k + 1) % 4, 0.3f, k % 2 == 0}};
        if (effects) {
            t.inserts = {std::make_shared<CountingEffect>(0.0f, 0.9f)};
            t.insertKeySources = {keyed && k == 1 ? 0 : -1};
        }
        if (effects && k % 6 == 0) {
            auto feedback = std::make_shared<FeedbackEffect>();
            automation.push_back({feedback, "gain", curve({{0, 0.2f}, {6000, 1.0f}})});
            t.inserts.push_back(std::move(feedback));
            t.insertKeySources.push_back(-1);
        }
        if (k % 7 == 0)
            t.gainCurve = curve({{0, 0.1f}, {5000, 0.9f}});
        tracks.push_back(t);
    }
    std::vector<RenderBus> buses;
    for (int b = 0; b < 4; ++b) {
        RenderBus bus = busOf("b" + std::to_string(b));
        bus.gain = 0.7f;
        bus.outBus = b + 1 < 4 ? b + 1 : -1;
        buses.push_back(bus);
    }
    if (effects) {
        auto busFeedback = std::make_shared<FeedbackEffect>();
        automation.push_back({busFeedback, "gain", curve({{0, 1.0f}, {6000, 0.3f}})});
        buses[2].inserts = {busFeedback};
        buses[2].insertKeySources = {-1};
    }
    auto g = graphOf(tracks, buses);
    g->insertAutomation = std::move(automation);
    if (keyed) {
        g->keySlots.assign(tracks.size(), -1);
        g->keySlots[0] = 0;
        g->keyScratch = std::make_shared<MixScratch>(1);
    }
    return g;
}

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

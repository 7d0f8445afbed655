// A range mixes to the same samples whatever the blocks it is cut into and
// wherever the render starts: fader, pan and bus automation, and the sends
// that follow a strip's fader, are sample-accurate.
#include "engine/render/AutomationCurve.h"
#include "engine/render/Mixer.h"
#include "tests/unit/render/MixFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace quenlar::engine;
using namespace quenlar::engine::testing;

namespace block_size_test {

std::shared_ptr<const AutomationCurve> lineCurve(std::vector<AutomationPoint> points) {
    return std::make_shared<const AutomationCurve>(std::move(points));
}

// A stereo track of a slow sine on the left and a ramp on the right, so that
// every sample differs and a gain taken from the wrong sample shows.
RenderTrack signalTrack(const std::string& id, std::int64_t length) {
    RenderTrack t = trackOf(id, 2);
    t.clips.push_back(clipOf(makeAsset(2, length,
                                       [](int c, std::int64_t f) {
                                           return c == 0 ? static_cast<float>(0.8 * std::sin(0.003 * f))
                                                         : static_cast<float>(0.2 + 0.5 * f / 20000.0);
                                       }),
                             0, length));
    return t;
}

struct Rendered {
    std::vector<float> left;
    std::vector<float> right;
};

// Mixes [start, start + length) of a fresh graph from `make` in blocks of `block`.
Rendered renderRange(const std::function<std::shared_ptr<GraphSnapshot>()>& make, std::int64_t start,
                     std::int64_t length, std::int64_t block) {
    auto g = make();
    Rendered r;
    r.left.assign(static_cast<std::size_t>(length), 0.0f);
    r.right.assign(static_cast<std::size_t>(length), 0.0f);
    for (std::int64_t at = 0; at < length; at += block) {
        const std::int64_t n = std::min(block, length - at);
        float* outs[2] = {r.left.data() + at, r.right.data() + at};
        mixBlock(*g, start + at, g->scratch->slotTable.data(), outs, 2, n, nullptr, nullptr, 0, false, nullptr,
                 nullptr, nullptr, nullptr, 0);
    }
    return r;
}

} // namespace block_size_test

using namespace block_size_test;

TEST(MixerBlockSize, EveryCutOfARangeGivesTheSameSamples) {
    constexpr std::int64_t kLength = 12000;
    // Each case is a graph with automation somewhere along a send's way.
    struct Case {
        const char* name;
        std::function<void(GraphSnapshot&)> shape;
    };
    const Case cases[] = {
        {"post-fader send of a track with gain automation",
         [](GraphSnapshot& g) {
             g.tracks[0].gainCurve = lineCurve({{0, 0.1f}, {7000, 1.5f}, {11000, 0.3f}});
             g.tracks[0].sends = {{0, 0.7f, false}};
         }},
        {"pre- and post-fader sends with pan automation",
         [](GraphSnapshot& g) {
             g.tracks[0].gainCurve = lineCurve({{500, 1.0f}, {9000, 0.2f}});
             g.tracks[0].panCurve = lineCurve({{0, -0.8f}, {12000, 0.9f}});
             g.tracks[0].sends = {{0, 0.5f, true}, {0, 0.25f, false}};
         }},
        {"dual pan automation of a track feeding a bus",
         [](GraphSnapshot& g) {
             g.tracks[0].panLCurve = lineCurve({{0, -1.0f}, {10000, 0.5f}});
             g.tracks[0].panRCurve = lineCurve({{2000, 1.0f}, {6000, -0.3f}});
             g.tracks[0].outBus = 0;
             g.tracks[0].sends = {{1, 0.6f, false}};
         }},
        {"bus gain and pan automation with a bus-to-bus send",
         [](GraphSnapshot& g) {
             g.tracks[0].sends = {{0, 1.0f, false}};
             g.buses[0].gainCurve = lineCurve({{0, 0.2f}, {8000, 1.2f}});
             g.buses[0].panCurve = lineCurve({{3000, 0.0f}, {9000, -0.7f}});
             g.buses[0].sends = {{1, 0.8f, false}};
         }},
        {"a muted bus with automation sends nothing after its fader",
         [](GraphSnapshot& g) {
             g.tracks[0].gainCurve = lineCurve({{0, 0.3f}, {12000, 1.0f}});
             g.tracks[0].sends = {{0, 1.0f, false}};
             g.buses[0].mute = true;
             g.buses[0].gainCurve = lineCurve({{0, 1.0f}, {12000, 0.0f}});
             g.buses[0].sends = {{1, 1.0f, false}};
         }},
    };
    for (const Case& c : cases) {
        const auto make = [&] {
            auto g = graphOf({signalTrack("a", kLength + 8192), signalTrack("b", kLength + 8192)},
                             {busOf("x"), busOf("y")});
            g->tracks[1].gain = 0.5f;
            g->tracks[1].sends = {{1, 0.4f, false}};
            c.shape(*g);
            return g;
        };
        const Rendered whole = renderRange(make, 0, kLength, 4096);
        double energy = 0.0;
        for (float v : whole.left)
            energy += static_cast<double>(v) * v;
        ASSERT_GT(energy, 1.0) << c.name;
        struct Cut {
            std::int64_t start;
            std::int64_t block;
        };
        for (const Cut cut : {Cut{0, 512}, Cut{0, 333}, Cut{0, 1}, Cut{1000, 512}, Cut{1000, 4096}, Cut{4097, 100}}) {
            const Rendered part = renderRange(make, cut.start, kLength - cut.start, cut.block);
            int mismatches = 0;
            for (std::int64_t i = 0; i < kLength - cut.start && mismatches < 3; ++i) {
                const std::size_t w = static_cast<std::size_t>(cut.start + i);
                const std::size_t p = static_cast<std::size_t>(i);
                if (part.left[p] != whole.left[w] || part.right[p] != whole.right[w]) {
                    ++mismatches;
                    ADD_FAILURE() << c.name << ": start " << cut.start << ", blocks of " << cut.block
                                  << ", sample " << w << ": " << part.left[p] << "/" << part.right[p] << " against "
                                  << whole.left[w] << "/" << whole.right[w];
                }
            }
        }
    }
}

// The sends carry, sample by sample, the gain that the strip's own output has.
TEST(MixerBlockSize, SendsFollowTheirStripsFaderSampleBySample) {
    constexpr std::int64_t kLength = 8192;
    constexpr std::int64_t kBlock = 512;
    // Track: DC 1, gain rising linearly 0 -> 1 over the range, to the master
    // and post-fader 0.5 to bus x; bus x: gain falling 1 -> 0, to the master,
    // post-fader 0.25 to bus y; bus y at unity to the master.
    const auto trackGain = [](double s) { return s / kLength; };
    const auto busGain = [](double s) { return 1.0 - s / kLength; };
    RenderTrack t = trackOf("t", 2);
    t.clips.push_back(clipOf(dcAsset(2, kLength), 0, kLength));
    t.gainCurve = lineCurve({{0, 0.0f}, {kLength, 1.0f}});
    t.sends = {{0, 0.5f, false}};
    RenderBus x = busOf("x");
    x.gainCurve = lineCurve({{0, 1.0f}, {kLength, 0.0f}});
    x.sends = {{1, 0.25f, false}};
    const auto make = [&] { return graphOf({t}, {x, busOf("y")}); };
    const Rendered r = renderRange(make, 0, kLength, kBlock);
    for (std::int64_t s = 0; s < kLength; ++s) {
        const double send = 0.5 * trackGain(s);
        const double expected = trackGain(s) + busGain(s) * send + 0.25 * busGain(s) * send;
        // A handful of float roundings on values below 2.
        ASSERT_NEAR(r.left[static_cast<std::size_t>(s)], expected, 2e-6) << s;
        ASSERT_NEAR(r.right[static_cast<std::size_t>(s)], expected, 2e-6) << s;
    }
}

// A fader that moves without automation ramps across the next block; its
// post-fader sends ramp with it, on tracks and buses alike.
TEST(MixerBlockSize, SendsOfARampingFaderRampWithIt) {
    constexpr std::int64_t kBlock = 256;
    struct Case {
        const char* name;
        bool bus; // the moving fader is bus x's (fed at unity by the track), else the track's
    };
    for (const Case c : {Case{"track", false}, Case{"bus", true}}) {
        // Track: DC 1, to nowhere but its post-fader send (gain 0.5) to bus x;
        // bus x to the master and post-fader 0.25 to bus y; y to the master.
        RenderTrack t = trackOf("t", 2);
        t.clips.push_back(clipOf(dcAsset(2, 4 * kBlock), 0, 4 * kBlock));
        t.hwPair = 0; // offline: a hardware-routed strip reaches no output
        t.sends = {{0, 0.5f, false}};
        RenderBus x = busOf("x");
        x.sends = {{1, 0.25f, false}};
        auto g = graphOf({t}, {x, busOf("y")});
        StereoOut out(static_cast<std::size_t>(kBlock));
        float* outs[2] = {out.left.data(), out.right.data()};
        out.clear();
        mixBlock(*g, 0, g->scratch->slotTable.data(), outs, 2, kBlock, nullptr, nullptr, 0, false, nullptr, nullptr,
                 nullptr, nullptr, 0);
        // Static: x gets 0.5, the master 0.5 + 0.25 x 0.5.
        ASSERT_FLOAT_EQ(out.left[0], 0.5f + 0.25f * 0.5f) << c.name;
        if (c.bus)
            g->buses[0].gain = 0.2f;
        else
            g->tracks[0].gain = 0.2f;
        out.clear();
        mixBlock(*g, kBlock, g->scratch->slotTable.data(), outs, 2, kBlock, nullptr, nullptr, 0, false, nullptr,
                 nullptr, nullptr, nullptr, 0);
        for (std::int64_t i = 0; i < kBlock; ++i) {
            const double ramp = 1.0 + (0.2 - 1.0) * static_cast<double>(i + 1) / kBlock;
            const double trackGain = c.bus ? 1.0 : ramp;
            const double busGain = c.bus ? ramp : 1.0;
            const double atX = 0.5 * trackGain;
            const double expected = busGain * atX + 0.25 * busGain * atX;
            ASSERT_NEAR(out.left[static_cast<std::size_t>(i)], expected, 1e-6) << c.name << " " << i;
        }
    }
}

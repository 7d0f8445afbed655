// A stem's graph keeps only the tracks the stem can hear and mixes to the soloed full graph, sample for sample.
#include "engine/offline/OfflineMixer.h"
#include "engine/offline/StemGraph.h"
#include "tests/unit/render/MixFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace quenlar::engine;
using namespace quenlar::engine::testing;

namespace {

// `length` samples of `graph` from 0, block by block, left then right per block.
std::vector<float> render(std::shared_ptr<const GraphSnapshot> graph, std::int64_t length) {
    // A length of 9000 gives 35 full blocks and a last one of 40 samples.
    constexpr int kBlock = 256;
    OfflineMixer mixer(std::move(graph), kBlock, nullptr);
    // Each block stores its n left samples and then its n right samples from index 2 * done. For
    // the block at done = 256, left fills 512..767 and right fills 768..1023.
    std::vector<float> out(static_cast<std::size_t>(2 * length));
    float left[kBlock], right[kBlock];
    for (std::int64_t done = 0; done < length;) {
        const int n = static_cast<int>(std::min<std::int64_t>(kBlock, length - done));
        mixer.mix(done, n, left, right);
        std::copy(left, left + n, out.begin() + 2 * done);
        std::copy(right, right + n, out.begin() + 2 * done + n);
        done += n;
    }
    return out;
}

// Adds half of its key input to what it processes: a key read from the wrong track, or none, shows.
class KeyMixEffect final : public IDsp {
public:
    const char* type() const override { return "test-key-mix"; }
    void prepare(double, int) override {}
    void reset() override {}
    bool setParam(const std::string&, float) override { return false; }
    json params() const override { return json::object(); }
    // Keeps the key pointer and length for the next process call only.
    void setKeyInput(const float* const* key, int n) override {
        key_ = key;
        keyLength_ = n;
    }
    // Adds half the key to at most two channels and for no more samples than the key holds. It
    // then drops the key, so a block given no new key adds nothing.
    void process(float* const* ch, int numChannels, int n) override {
        for (int c = 0; c < std::min(numChannels, 2); ++c)
            for (int i = 0; i < n && key_ != nullptr && i < keyLength_; ++i)
                ch[c][i] += 0.5f * key_[c][i];
        key_ = nullptr;
    }

private:
    const float* const* key_ = nullptr;
    int keyLength_ = 0;
};

} // namespace

// For each case the reference is the whole graph with only the stem's track soloed. The stem graph
// must keep exactly the listed tracks and render the same bits.
TEST(StemGraph, KeepsWhatTheStemHearsAndMixesAsTheSoloedGraph) {
    // variedGraph: 40 tracks into a chain of buses; keyed, track 1's first
    // effect mixes in track 0 as its key. `busKey` >= 0 gives bus 2 an effect
    // that mixes in that track as its key, so every stem keeps it (and what it
    // listens to).
    struct Case {
        bool keyed;
        bool effects;
        int busKey;
        std::uint8_t soloMode;
        // Index of the track the stem is made for.
        int stem;
        // Track ids the stem graph must keep. Key sources are included, and they chain: in the
        // case {true, true, 1, 0, 30}, bus 2 listens to t1 and t1's effect listens to t0, so the
        // stem of t30 keeps t0, t1 and t30.
        std::set<std::string> kept;
    };
    const Case cases[] = {
        {false, true, -1, 0, 5, {"t5"}},
        {false, false, -1, 0, 0, {"t0"}},
        {false, true, -1, 1, 12, {"t12"}},
        {false, true, -1, 2, 39, {"t39"}},
        {true, true, -1, 0, 1, {"t0", "t1"}},
        {true, true, -1, 0, 0, {"t0"}},
        {true, true, -1, 0, 9, {"t9"}},
        {false, true, 7, 0, 3, {"t3", "t7"}},
        {true, true, 1, 0, 30, {"t0", "t1", "t30"}},
        {true, true, 7, 1, 1, {"t0", "t1", "t7"}},
    };
    constexpr std::int64_t kLength = 9000;
    for (const Case& c : cases) {
        const std::string id = "t" + std::to_string(c.stem);
        // Every call starts again from variedGraph and applies the same edits, so the reference
        // render and the stem render get graphs built the same way.
        const auto graph = [&] {
            auto g = variedGraph(c.keyed, c.effects);
            g->soloMode = c.soloMode;
            if (c.keyed)
                g->tracks[1].inserts[0] = std::make_shared<KeyMixEffect>();
            if (c.busKey >= 0) {
                g->buses[2].inserts.push_back(std::make_shared<KeyMixEffect>());
                // Keys the added bus effect from track c.busKey. This is why the stem of t3 keeps
                // t7 when busKey is 7.
                g->buses[2].insertKeySources = {-1, c.busKey};
            }
            return g;
        };
        auto soloed = graph();
        for (RenderTrack& t : soloed->tracks)
            t.solo = t.id == id;
        const std::vector<float> expected = render(soloed, kLength);

        const auto full = graph();
        // The full graph is left as it is; the stem comes back as a graph of its own.
        const std::shared_ptr<GraphSnapshot> stem = stemGraph(*full, id);
        std::set<std::string> kept;
        std::set<const IDsp*> processors;
        for (const RenderTrack& t : stem->tracks) {
            kept.insert(t.id);
            // Only the stem's track is soloed. Tracks kept only as key sources are not soloed.
            EXPECT_EQ(t.solo, t.id == id);
            for (const auto& p : t.inserts)
                processors.insert(p.get());
        }
        for (const RenderBus& b : stem->buses)
            for (const auto& p : b.inserts)
                processors.insert(p.get());
        EXPECT_EQ(kept, c.kept) << "stem " << id;
        // Every bus is kept, and there is one key slot for each kept track.
        EXPECT_EQ(stem->buses.size(), full->buses.size());
        EXPECT_EQ(stem->keySlots.size(), stem->tracks.size());
        // Every automation entry must point at a processor that is still in the stem graph.
        for (const InsertParamAutomation& a : stem->insertAutomation)
            EXPECT_EQ(processors.count(a.processor.get()), 1u) << "automation of a dropped processor, stem " << id;

        const std::vector<float> got = render(stem, kLength);
        ASSERT_EQ(got.size(), expected.size());
        // memcmp demands bit-identical samples, not just close ones.
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0)
            << "stem " << id << " solo mode " << int(c.soloMode);
        float peak = 0.0f;
        for (float v : got)
            peak = std::max(peak, std::abs(v));
        // A floor on the peak, so that two silent renders cannot pass the comparison above.
        EXPECT_GT(peak, 0.01f) << "stem " << id;
    }
}

// An id that matches no track keeps every track and all automation. It also clears every solo,
// including the one set on track 4.
TEST(StemGraph, UnknownTrackLeavesTheFullGraphUnsoloed) {
    auto full = variedGraph(true);
    full->tracks[4].solo = true;
    const auto stem = stemGraph(*full, "no-such-track");
    ASSERT_EQ(stem->tracks.size(), full->tracks.size());
    for (const RenderTrack& t : stem->tracks)
        EXPECT_FALSE(t.solo);
    EXPECT_EQ(stem->insertAutomation.size(), full->insertAutomation.size());
}

// How far before its start an offline job runs each strip: its own path latency, in whole granules.
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/offline/PathPreroll.h"
#include "engine/render/GraphSnapshot.h"

#include <gtest/gtest.h>

using namespace quenlar::engine;

namespace {

constexpr std::int64_t G = kPrerollGranule;

std::shared_ptr<IDsp> latent(int samples, bool bypassed = false) {
    std::shared_ptr<IDsp> dsp = createDsp("latency");
    dsp->prepare(44100.0, 512);
    dsp->setParam("samples", static_cast<float>(samples));
    dsp->bypassed.store(bypassed);
    return dsp;
}

RenderBus bus(std::int32_t outBus, std::vector<std::shared_ptr<IDsp>> inserts, std::int32_t hwPair = -1) {
    RenderBus b;
    b.outBus = outBus;
    b.hwPair = hwPair;
    b.inserts = std::move(inserts);
    b.insertKeySources.assign(b.inserts.size(), -1);
    return b;
}

RenderTrack track(std::int32_t outBus, std::vector<std::shared_ptr<IDsp>> inserts, std::int64_t readAhead,
                  std::int32_t hwPair = -1) {
    RenderTrack t;
    t.outBus = outBus;
    t.hwPair = hwPair;
    t.inserts = std::move(inserts);
    t.insertKeySources.assign(t.inserts.size(), -1);
    t.readAheadSamples = readAhead;
    return t;
}

} // namespace

TEST(PathPreroll, EachStripCoversItsOwnPathInWholeGranules) {
    GraphSnapshot graph;
    EXPECT_EQ(PathPreroll::of(graph).longest(), 0);
    // Without latency anywhere nothing runs before the start.
    graph.tracks = {track(-1, {}, 0), track(-1, {}, 0)};
    PathPreroll p = PathPreroll::of(graph);
    EXPECT_EQ(p.tracks, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(p.master, 0);

    // Path latencies: master 8192; bus 1 8192 + the master; bus 0 100 (the
    // bypassed insert counts nothing) + bus 1; bus 2 16384 to hardware; bus 3
    // feeds bus 0 before it (a cycle): 1 + the master.
    const std::int64_t master = 8192, bus1 = 8192 + master, bus0 = 100 + bus1, bus2 = 16384, bus3 = 1 + master;
    graph.masterChain = {latent(8192)};
    graph.buses = {bus(1, {latent(100), latent(4000, true)}), bus(-1, {latent(8192)}),
                   bus(-1, {latent(8192), latent(8192)}, 0), bus(0, {latent(1)})};
    // Tracks: A's chain into bus 0 (its read-ahead as the builder sums it);
    // B to the master with a send to bus 1; C without read-ahead into bus 0 (a
    // frozen render); D to hardware; E the key input of bus 2's insert; F the
    // key input of A's insert; H the master alone.
    const std::int64_t trackA = 8192 + bus0;
    graph.tracks = {track(0, {latent(8192)}, trackA), track(-1, {}, master), track(0, {}, 0),
                    track(-1, {}, 0, 1), track(-1, {}, 0, 1), track(-1, {}, master), track(-1, {}, master)};
    graph.tracks[1].sends = {RenderSend{1, 1.0f, false}};
    graph.buses[2].insertKeySources[0] = 4;
    graph.tracks[0].insertKeySources[0] = 5;
    p = PathPreroll::of(graph);
    EXPECT_EQ(p.master, G);
    EXPECT_EQ(p.buses, (std::vector<std::int64_t>{wholeGranules(bus0), wholeGranules(bus1), wholeGranules(bus2),
                                                  wholeGranules(bus3)}));
    // D's path has no latency, whatever the others have: it starts at the start.
    EXPECT_EQ(p.tracks, (std::vector<std::int64_t>{wholeGranules(trackA), wholeGranules(bus1), wholeGranules(bus0), 0,
                                                   wholeGranules(bus2), wholeGranules(trackA), G}));
    EXPECT_EQ(p.longest(), wholeGranules(trackA));
    EXPECT_EQ(wholeGranules(trackA), 4 * G); // the cases above do differ
    EXPECT_EQ(wholeGranules(bus1), 2 * G);
    EXPECT_EQ(wholeGranules(bus0), 3 * G);
}

TEST(PathPreroll, KeyInputsAreFollowedAlongChainsAndStopOnCycles) {
    // Track 2's insert (latency 20000) takes track 1 as key, whose insert
    // takes track 0: both key sources run as far ahead as track 2. Tracks 3
    // and 4 key each other without latency: a keyed strip runs one granule
    // before the start, for what its processors remember of its key.
    GraphSnapshot graph;
    graph.tracks = {track(-1, {}, 0), track(-1, {latent(1)}, 1), track(-1, {latent(8192), latent(8192), latent(3616)}, 20000),
                    track(-1, {latent(0)}, 0), track(-1, {latent(0)}, 0)};
    graph.tracks[2].insertKeySources[0] = 1;
    graph.tracks[1].insertKeySources[0] = 0;
    graph.tracks[3].insertKeySources[0] = 4;
    graph.tracks[4].insertKeySources[0] = 3;
    const PathPreroll p = PathPreroll::of(graph);
    EXPECT_EQ(p.tracks, (std::vector<std::int64_t>{3 * G, 3 * G, 3 * G, G, G}));

    // A key held back in a delay line needs its source that much earlier:
    // track 1's key to track 2 waits 8192 samples.
    graph.keyDelays = {KeyDelay{8192, nullptr}};
    graph.tracks[2].insertKeyDelays = {0};
    EXPECT_EQ(PathPreroll::of(graph).tracks, (std::vector<std::int64_t>{4 * G, 4 * G, 3 * G, G, G}));
    // However short, the hold-back is whole when track 2 starts: its source
    // runs a granule more than track 2 (its path, 20100, is 3 granules).
    graph.keyDelays = {KeyDelay{100, nullptr}};
    EXPECT_EQ(PathPreroll::of(graph).tracks, (std::vector<std::int64_t>{4 * G, 4 * G, 3 * G, G, G}));
}

TEST(PathPreroll, AGraphCutFromTheSessionKeepsTheSessionsPrerolls) {
    // Track 0 keys track 1's latent insert; a graph of track 0 alone (a stem)
    // still starts it where the session does, and so its bus and master.
    GraphSnapshot whole;
    whole.tracks = {track(-1, {}, 0), track(-1, {latent(20000)}, 20000)};
    whole.tracks[1].insertKeySources[0] = 0;
    const PathPreroll session = PathPreroll::of(whole);
    EXPECT_EQ(session.tracks, (std::vector<std::int64_t>{3 * G, 3 * G}));
    GraphSnapshot cut;
    cut.tracks = {whole.tracks[0]};
    EXPECT_EQ(PathPreroll::of(cut).tracks, (std::vector<std::int64_t>{0}));
    session.stampInto(cut, {0});
    EXPECT_EQ(PathPreroll::of(cut).tracks, (std::vector<std::int64_t>{3 * G}));
    EXPECT_EQ(PathPreroll::of(cut).master, 0);
}

TEST(PathPreroll, WholeGranules) {
    for (const auto [samples, rounded] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {-5, 0}, {1, G}, {G, G},
                                          {G + 1, 2 * G}, {2028600, 248 * G}})
        EXPECT_EQ(wholeGranules(samples), rounded) << samples;
}

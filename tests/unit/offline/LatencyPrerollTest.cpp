// How far before its start an offline job runs its graph: the largest path latency, in whole blocks.
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/offline/LatencyPreroll.h"
#include "engine/render/GraphSnapshot.h"

#include <gtest/gtest.h>

using namespace quenlar::engine;

namespace {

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
    return b;
}

} // namespace

TEST(LatencyPreroll, IsTheLongestPathOfTheGraph) {
    GraphSnapshot graph;
    EXPECT_EQ(latencyPrerollSamples(graph), 0);

    // Tracks: their read-ahead, as the snapshot builder summed it.
    graph.tracks.resize(2);
    graph.tracks[0].readAheadSamples = 5;
    graph.tracks[1].readAheadSamples = 300;
    EXPECT_EQ(latencyPrerollSamples(graph), 300);

    // What reaches a bus without read-ahead (a frozen track's render) goes
    // through its chain, the buses after it and the master chain: 100 + 250 + 20
    // (the bypassed insert counts nothing). A bus that ends at hardware skips the master.
    graph.buses = {bus(1, {latent(100), latent(4000, true)}), bus(-1, {latent(250)})};
    graph.masterChain = {latent(20)};
    EXPECT_EQ(latencyPrerollSamples(graph), 100 + 250 + 20);
    graph.buses[1].hwPair = 0;
    EXPECT_EQ(latencyPrerollSamples(graph), 350);
    // A bus on a cycle (feeding one before it) adds nothing of the bus it feeds.
    graph.buses[1] = bus(0, {latent(7)});
    EXPECT_EQ(latencyPrerollSamples(graph), 300);
    graph.masterChain = {latent(400)};
    EXPECT_EQ(latencyPrerollSamples(graph), 100 + 7 + 400);
}

TEST(LatencyPreroll, CoversTheLatencyInWholeGranulesOfWholeBlocks) {
    // Any latency up to one granule pre-rolls one granule, whatever the block
    // size; a block size that does not divide it gets whole blocks over it.
    GraphSnapshot graph;
    graph.tracks.resize(1);
    const int g = static_cast<int>(kPrerollGranule);
    for (const auto [latency, block, blocks] :
         {std::tuple{0, 512, 0}, std::tuple{1, 512, g / 512}, std::tuple{512, 512, g / 512},
          std::tuple{g, 4096, g / 4096}, std::tuple{g + 1, 512, 2 * g / 512}, std::tuple{1, 4096, g / 4096},
          std::tuple{1, 3000, (g + 2999) / 3000}}) {
        graph.tracks[0].readAheadSamples = latency;
        EXPECT_EQ(latencyPrerollBlocks(graph, block), blocks) << latency << " in blocks of " << block;
    }
}

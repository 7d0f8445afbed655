// A range mixed with tracks rendered ahead in runs is the block-by-block mix, sample for sample.
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/offline/OfflineMixer.h"
#include "tests/unit/render/MixFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace quenlar::engine;
using namespace quenlar::engine::testing;

namespace {

// The range of `graph` from `start`, `length` samples long, block by block through mix().
std::vector<float> blockByBlock(std::shared_ptr<const GraphSnapshot> graph, int block, std::int64_t start,
                                std::int64_t length) {
    OfflineMixer mixer(std::move(graph), block, nullptr);
    std::vector<float> out(static_cast<std::size_t>(2 * length));
    std::vector<float> left(static_cast<std::size_t>(block)), right(left.size());
    for (std::int64_t done = 0; done < length;) {
        const int n = static_cast<int>(std::min<std::int64_t>(block, length - done));
        mixer.mix(start + done, n, left.data(), right.data());
        std::copy(left.begin(), left.begin() + n, out.begin() + 2 * done);
        std::copy(right.begin(), right.begin() + n, out.begin() + 2 * done + n);
        done += n;
    }
    return out;
}

// The same through startRange()/next(), in the layout of blockByBlock.
std::vector<float> asRange(OfflineMixer& mixer, int block, std::int64_t start, std::int64_t length) {
    std::vector<float> out(static_cast<std::size_t>(2 * length));
    std::vector<float> left(static_cast<std::size_t>(block)), right(left.size());
    mixer.startRange(start, length);
    std::int64_t done = 0;
    for (int n = mixer.next(left.data(), right.data()); n > 0; n = mixer.next(left.data(), right.data())) {
        EXPECT_EQ(n, std::min<std::int64_t>(block, length - done));
        std::copy(left.begin(), left.begin() + n, out.begin() + 2 * done);
        std::copy(right.begin(), right.begin() + n, out.begin() + 2 * done + n);
        done += n;
    }
    EXPECT_EQ(done, length);
    return out;
}

} // namespace

TEST(OfflineMixer, RangesInRunsAreTheBlockByBlockMix) {
    // Graphs with effects render tracks ahead: runs of a few blocks over ranges
    // that end inside a block and inside a run, a range shorter than a block,
    // runs of one block and the default run length. Keyed graphs cannot and
    // play block by block. Graphs without processors mix the blocks apart.
    enum Kind { effects, keyed, plain };
    struct Case {
        Kind kind;
        int block;
        std::int64_t runSamples;
        std::int64_t start;
        std::int64_t length;
        int blocksPerRun; // -1: not checked beyond the mode
    };
    for (const Case c : {Case{effects, 512, 2048, 300, 9000, 4}, Case{effects, 128, 640, 0, 7001, 5},
                         Case{effects, 512, 2048, 3000, 200, 4}, Case{effects, 256, 256, 0, 2000, 1},
                         Case{effects, 512, OfflineMixer::kRunSamples, 0, 9000, -1}, Case{keyed, 512, 2048, 300, 9000, 0},
                         Case{plain, 128, 2048, 0, 9001, -1}, Case{plain, 512, OfflineMixer::kRunSamples, 100, 40000, -1}}) {
        const auto graph = [&] { return variedGraph(c.kind == keyed, c.kind != plain); };
        const std::vector<float> expected = blockByBlock(graph(), c.block, c.start, c.length);
        MixWorkerPool pool(7, MixWorkerPool::Spread::everyWorker);
        OfflineMixer mixer(graph(), c.block, &pool, c.runSamples);
        EXPECT_EQ(mixer.mixesBlocksApart(), c.kind == plain);
        if (c.kind == plain)
            EXPECT_GE(mixer.blocksPerRun(), pool.workerCount() + 1); // a block for every thread at least
        else if (c.blocksPerRun >= 0)
            EXPECT_EQ(mixer.blocksPerRun(), c.blocksPerRun);
        else
            EXPECT_GT(mixer.blocksPerRun(), 1);
        const std::vector<float> got = asRange(mixer, c.block, c.start, c.length);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0)
            << "kind " << c.kind << " block " << c.block << " length " << c.length;
        EXPECT_GT(pool.parallelSets(), 0u);
        float peak = 0.0f;
        for (float v : got)
            peak = std::max(peak, std::abs(v));
        EXPECT_GT(peak, 0.1f);
    }
}

TEST(OfflineMixer, RangeWithoutPoolAndAfterTheEnd) {
    // Without a pool a range plays block by block; past its end next() gives nothing.
    const std::vector<float> expected = blockByBlock(variedGraph(false), 256, 0, 3000);
    OfflineMixer mixer(variedGraph(false), 256, nullptr);
    EXPECT_EQ(mixer.blocksPerRun(), 0);
    const std::vector<float> got = asRange(mixer, 256, 0, 3000);
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    float left[256], right[256];
    EXPECT_EQ(mixer.next(left, right), 0);
}

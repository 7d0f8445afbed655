// A control thread replaces a key's delay line with longer ones while a
// block path plays the lines the published graphs hold: the hand-over from
// each line to the next is race-free (also built with ThreadSanitizer), and
// the key goes on from the line that played last, also when several lines
// were made between two blocks.
#include "engine/render/GraphHolder.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/KeyDelayLine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

using quenlar::engine::GraphHolder;
using quenlar::engine::GraphSnapshot;
using quenlar::engine::KeyDelay;
using quenlar::engine::KeyDelayLine;

namespace {

constexpr std::int64_t kBlock = 64;
constexpr std::int64_t kMaxBlock = 512;
constexpr std::int64_t kDelay = 100; // read by every block; each line holds more
constexpr int kReplacements = 600;

// The source's sample at position s, exact in a float however long it runs.
float sampleAt(std::int64_t s) { return static_cast<float>(s % 65536 + 1); }

std::shared_ptr<const GraphSnapshot> graphWith(std::shared_ptr<KeyDelayLine> line) {
    auto graph = GraphHolder::makeEmptySnapshot();
    graph->keyDelays.push_back(KeyDelay{kDelay, std::move(line)});
    return graph;
}

} // namespace

TEST(KeyDelayLineHandOver, LinesReplacedWhilePlayingGoOnFromTheLineThatPlayedLast) {
    auto line = std::make_shared<KeyDelayLine>(kDelay, kMaxBlock);
    GraphHolder holder(graphWith(line));
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    std::atomic<std::int64_t> wrong{0};
    std::atomic<std::int64_t> blocks{0};

    // The block path: the source plays sampleAt; each block it follows
    // on, writes and reads its key kDelay samples back.
    std::thread audio([&] {
        std::vector<float> samples(kBlock);
        const float* pair[2] = {samples.data(), samples.data()};
        std::int64_t position = 0, bad = 0;
        for (; !done.load(std::memory_order_acquire); position += kBlock) {
            const GraphSnapshot& graph = holder.acquire();
            KeyDelayLine& played = *graph.keyDelays[0].line;
            if (played.follow(position, kBlock, kDelay) != kDelay)
                ++bad;
            for (std::int64_t i = 0; i < kBlock; ++i)
                samples[static_cast<std::size_t>(i)] = sampleAt(position + i);
            played.write(pair, kBlock);
            const float* window[2];
            played.window(kBlock, kDelay, window);
            for (std::int64_t i = 0; i < kBlock; ++i) {
                const std::int64_t source = position + i - kDelay;
                if (window[0][i] != (source >= 0 ? sampleAt(source) : 0.0f))
                    ++bad;
            }
            started.store(true, std::memory_order_relaxed);
        }
        holder.withdrawMark();
        wrong.store(bad, std::memory_order_relaxed);
        blocks.store(position / kBlock, std::memory_order_relaxed);
    });

    while (!started.load(std::memory_order_relaxed))
        std::this_thread::yield();
    // As the graph builder does: each new line inherits from the last one
    // built, which lets its own predecessor go once it has played; every
    // third time two lines are made before the graph with the second goes out.
    std::int64_t room = kDelay;
    for (int i = 0; i < kReplacements; ++i) {
        for (int made = 0; made < (i % 3 == 0 ? 2 : 1); ++made) {
            line->releaseTaken();
            auto longer = std::make_shared<KeyDelayLine>(++room, kMaxBlock);
            longer->inherit(line);
            line = std::move(longer);
        }
        holder.publish(graphWith(line));
        std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    audio.join();
    holder.publish(graphWith(nullptr));

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(blocks.load(), kReplacements);
}

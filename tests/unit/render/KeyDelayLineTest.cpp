// A key delay line gives each block as the source wrote it that many samples
// earlier, silence before the first sample written, in blocks of any length.
#include "engine/render/KeyDelayLine.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace quenlar::engine;

TEST(KeyDelayLine, GivesEachBlockAsWrittenThatManySamplesEarlier) {
    // The source's sample s is s + 1 on the left and -(s + 1) on the right.
    struct Case {
        std::int64_t delay;
        std::int64_t maxBlock;
    };
    for (const Case c : {Case{0, 512}, Case{1, 512}, Case{64, 4096}, Case{2000, 8192}, Case{8192, 8192},
                         Case{100000, 1024}}) {
        KeyDelayLine line(c.delay, c.maxBlock);
        EXPECT_EQ(line.longestDelay(), c.delay);
        std::mt19937 random(static_cast<std::uint32_t>(c.delay + c.maxBlock));
        std::uniform_int_distribution<std::int64_t> length(1, c.maxBlock);
        std::vector<float> left(static_cast<std::size_t>(c.maxBlock)), right(left.size());
        std::int64_t written = 0;
        while (written < 3 * (c.delay + c.maxBlock)) {
            const std::int64_t n = length(random);
            for (std::int64_t i = 0; i < n; ++i) {
                left[static_cast<std::size_t>(i)] = static_cast<float>(written + i + 1);
                right[static_cast<std::size_t>(i)] = -static_cast<float>(written + i + 1);
            }
            const float* pair[2] = {left.data(), right.data()};
            line.write(pair, n);
            const float* window[2];
            line.window(n, c.delay, window);
            for (std::int64_t i = 0; i < n; ++i) {
                const std::int64_t source = written + i - c.delay;
                const float want = source >= 0 ? static_cast<float>(source + 1) : 0.0f;
                ASSERT_EQ(window[0][i], want) << c.delay << " at " << written + i;
                ASSERT_EQ(window[1][i], -want) << c.delay << " at " << written + i;
            }
            written += n;
        }
        line.clear();
        const float* window[2];
        line.window(1, 0, window);
        EXPECT_EQ(window[0][0], 0.0f);
    }
}

TEST(KeyDelayLine, ALongerLineGoesOnFromThePastOfTheLineItReplaces) {
    // The source's sample s is s + 1 (left) and -(s + 1) (right), written in
    // blocks of 64 into a line holding 100 samples back, then, from sample
    // 6400 on, into one holding 3000 back that inherits it: the new line
    // gives what the source wrote 3000 samples earlier as far as the old one
    // held it (its 100 + 512 samples), silence before.
    constexpr std::int64_t block = 64, maxBlock = 512, switchAt = 6400, oldDelay = 100, newDelay = 3000;
    auto old = std::make_shared<KeyDelayLine>(oldDelay, maxBlock);
    KeyDelayLine longer(newDelay, maxBlock);
    longer.inherit(old);
    std::vector<float> left(block), right(block);
    for (std::int64_t written = 0; written < switchAt + 2 * newDelay; written += block) {
        for (std::int64_t i = 0; i < block; ++i) {
            left[static_cast<std::size_t>(i)] = static_cast<float>(written + i + 1);
            right[static_cast<std::size_t>(i)] = -static_cast<float>(written + i + 1);
        }
        const float* pair[2] = {left.data(), right.data()};
        KeyDelayLine& line = written < switchAt ? *old : longer;
        const std::int64_t delay = written < switchAt ? oldDelay : newDelay;
        line.write(pair, block);
        const float* window[2];
        line.window(block, delay, window);
        for (std::int64_t i = 0; i < block; ++i) {
            const std::int64_t source = written + i - delay;
            const bool held = source >= 0 && (written < switchAt || source >= switchAt - oldDelay - maxBlock);
            const float want = held ? static_cast<float>(source + 1) : 0.0f;
            ASSERT_EQ(window[0][i], want) << "at " << written + i;
            ASSERT_EQ(window[1][i], -want) << "at " << written + i;
        }
    }
    // Taken over, the old line can go.
    longer.releaseTaken();
    EXPECT_EQ(old.use_count(), 1);
}

TEST(KeyDelayLine, ALineGoesOnFromTheLineThatPlayedLastThroughLinesThatNeverPlayed) {
    // The source writes blocks of 64 with sample s = s + 1 into a line and
    // runs with a read-ahead of 100 (follow); two longer lines are made one
    // after the other before any block reaches the first of them (two graph
    // builds between two blocks). The last one goes on from the line that
    // played: its audio and its read-ahead, not the silence of the line
    // between; with no played line in the chain it starts from silence.
    constexpr std::int64_t block = 64, maxBlock = 512, played = 4096;
    for (const bool anyPlayed : {true, false}) {
        auto first = std::make_shared<KeyDelayLine>(100, maxBlock);
        std::vector<float> samples(block);
        const float* pair[2] = {samples.data(), samples.data()};
        std::int64_t position = 0;
        for (; anyPlayed && position < played; position += block) {
            first->follow(position, block, 100);
            for (std::int64_t i = 0; i < block; ++i)
                samples[static_cast<std::size_t>(i)] = static_cast<float>(position + i + 1);
            first->write(pair, block);
        }
        auto between = std::make_shared<KeyDelayLine>(1000, maxBlock);
        between->inherit(first);
        auto last = std::make_shared<KeyDelayLine>(2000, maxBlock);
        last->inherit(between);
        between->releaseTaken(); // never played: keeps its predecessor
        EXPECT_EQ(last->follow(position, block, 2000), anyPlayed ? 100 : 2000);
        std::fill(samples.begin(), samples.end(), 0.0f);
        last->write(pair, block);
        const float* window[2];
        last->window(block, 300, window);
        // 300 samples before the block: from source sample played - 300 on.
        for (std::int64_t i = 0; i < block; ++i)
            ASSERT_EQ(window[0][i], anyPlayed ? static_cast<float>(played - 300 + i + 1) : 0.0f)
                << "anyPlayed " << anyPlayed << " at " << i;
        // Played, the last line lets its chain go.
        last->releaseTaken();
        EXPECT_EQ(between.use_count(), 1);
        between.reset();
        EXPECT_EQ(first.use_count(), 1);
    }
}

// The dither's block-wise noise is the standard library's uniform draws from a Mersenne twister, value for value.
#include "engine/offline/DitherNoise.h"

#include "engine/dsp/KernelPath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using quenlar::engine::DitherNoise;
using quenlar::engine::KernelPath;

TEST(DitherNoise, DrawsTheLibrarySequenceWhateverTheChunks) {
    // Chunks of one value, of lengths that straddle the generator's 624-word
    // refills, and of a whole export block of draws; several seeds, the
    // export's among them. Long enough to cross hundreds of refills. Each
    // compiled form of the refill the CPU runs draws the same values.
    struct Case {
        std::uint32_t seed;
        std::vector<std::size_t> chunks; // repeated in turn until `total` values are drawn
    };
    const Case cases[] = {
        {0x716E6Cu, {4 * 4096}},
        {0x716E6Cu, {1, 623, 625, 7, 1248}},
        {5489u, {1}},
        {0u, {333, 1000}},
        {0xFFFFFFFFu, {624}},
    };
    constexpr std::size_t kTotal = 400000;
    std::vector<KernelPath> paths = {KernelPath::Baseline};
    if (quenlar::engine::cpuSupportsFma())
        paths.push_back(KernelPath::Fma);
    for (KernelPath path : paths) {
        for (const Case& c : cases) {
            ASSERT_TRUE(quenlar::engine::chooseKernelPath(path));
            std::mt19937 generator(c.seed);
            std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
            std::vector<float> expected(kTotal);
            for (float& v : expected)
                v = uniform(generator);

            DitherNoise noise(c.seed);
            std::vector<float> got(kTotal, -1.0f);
            std::size_t done = 0;
            for (std::size_t k = 0; done < kTotal; ++k) {
                const std::size_t n = std::min(c.chunks[k % c.chunks.size()], kTotal - done);
                noise.draw(got.data() + done, n);
                done += n;
            }
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), kTotal * sizeof(float)), 0)
                << "seed " << c.seed << ", path " << static_cast<int>(path);
            for (float v : got) {
                ASSERT_GE(v, 0.0f);
                ASSERT_LT(v, 1.0f);
            }
        }
    }
    quenlar::engine::chooseBestKernelPath();
}

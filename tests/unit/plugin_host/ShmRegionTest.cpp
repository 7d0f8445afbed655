// The exchange block: its parameter rings, its names, and creating it on the
// engine's side and opening it on the host's.
#include "engine/plugin_sandbox/ShmRegion.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

// Deleter that unmaps a region when its MappedRegion goes out of scope, so a mapping is also
// released when an ASSERT leaves the test early.
struct FreeRegion {
    void operator()(ShmRegion* region) const { unmapShmRegion(region); }
};
using MappedRegion = std::unique_ptr<ShmRegion, FreeRegion>;

// Includes the test process's id so that test runs at the same time do not share a block; for
// example pid 1234 and tag "shared" give "/qnl-test-1234-shared".
std::string testName(const char* tag) { return "/qnl-test-" + std::to_string(::getpid()) + "-" + tag; }

// The ring accepts 255 pushes; the 256th is refused until one pop frees a slot.
TEST(ParamRing, HoldsAtMost255ChangesAndTakesMoreOnceOneIsConsumed) {
    auto ring = std::make_unique<ParamRing>();
    for (int i = 0; i < 255; ++i)
        ASSERT_TRUE(pushParamChange(*ring, "p" + std::to_string(i), static_cast<float>(i)));
    EXPECT_FALSE(pushParamChange(*ring, "one too many", 1.0f));
    ParamRingEntry out{};
    ASSERT_TRUE(popParamChange(*ring, out));
    EXPECT_STREQ(out.name, "p0");
    EXPECT_EQ(out.value, 0.0f);
    // This push lands after the 255 already written, so it is stored past the end of the slot
    // array and back at its start.
    EXPECT_TRUE(pushParamChange(*ring, "next", 2.0f));
    // Order is kept across the wrap of the indexes.
    for (int i = 1; i < 255; ++i) {
        ASSERT_TRUE(popParamChange(*ring, out));
        EXPECT_EQ(out.name, "p" + std::to_string(i));
    }
    ASSERT_TRUE(popParamChange(*ring, out));
    EXPECT_STREQ(out.name, "next");
    // The ring is empty now: a pop reports false and paramRingHasWork agrees.
    EXPECT_FALSE(popParamChange(*ring, out));
    EXPECT_FALSE(paramRingHasWork(*ring));
}

// forEachPendingParamChange visits the entries between the read and write indexes without
// consuming them.
TEST(ParamRing, TheProducerSeesTheChangesNotYetTakenOldestFirst) {
    auto ring = std::make_unique<ParamRing>();
    const auto pending = [&] {
        std::vector<std::pair<std::string, float>> seen;
        forEachPendingParamChange(*ring, [&](const ParamRingEntry& e) { seen.emplace_back(e.name, e.value); });
        return seen;
    };
    using Seen = std::vector<std::pair<std::string, float>>;
    EXPECT_EQ(pending(), Seen{});
    // Across the wrap of the indexes: 250 pushed and taken, then eight more.
    ParamRingEntry out{};
    // 250 push and pop pairs move both indexes to 250, so the eight entries below run past the end
    // of the slots and back to the start.
    for (int i = 0; i < 250; ++i) {
        ASSERT_TRUE(pushParamChange(*ring, "old", 0.0f));
        ASSERT_TRUE(popParamChange(*ring, out));
    }
    // "a" appears twice: both entries stay pending and are not merged into one.
    const Seen pushed{{"a", 0.25f}, {"b", 0.5f}, {"a", 0.75f}, {"c", 1.0f}, {"d", 0.125f}, {"e", 0.0625f},
                      {"f", 0.5f}, {"g", 0.25f}};
    for (const auto& [name, value] : pushed)
        ASSERT_TRUE(pushParamChange(*ring, name, value));
    EXPECT_EQ(pending(), pushed);
    ASSERT_TRUE(popParamChange(*ring, out));
    // One pop drops exactly the oldest pending entry from the view.
    EXPECT_EQ(pending(), Seen(pushed.begin() + 1, pushed.end())) << "a taken change is no longer pending";
    while (popParamChange(*ring, out)) {
    }
    EXPECT_EQ(pending(), Seen{});
}

// A name field holds kParamNameBytes bytes, so at most 63 characters plus the terminator are kept.
TEST(ParamRing, NamesAreCutTo63BytesAndAlwaysTerminated) {
    auto ring = std::make_unique<ParamRing>();
    const std::string longName(100, 'x');
    ASSERT_TRUE(pushParamChange(*ring, longName, 0.5f));
    ParamRingEntry out{};
    ASSERT_TRUE(popParamChange(*ring, out));
    EXPECT_EQ(std::string(out.name), longName.substr(0, 63));

    // A producer that filled all 64 bytes and damaged indexes: the consumer
    // still reads a terminated name from inside the ring.
    std::memset(ring->slots[7].name, 'y', kParamNameBytes);
    // Both indexes lie outside the slot range; 0x1007 reduced to the ring is slot 7, and 0x5008
    // reduced the same way is 8, so exactly one entry is pending.
    ring->readIndex = 0x1007;
    ring->writeIndex = 0x5008;
    ASSERT_TRUE(paramRingHasWork(*ring));
    ASSERT_TRUE(popParamChange(*ring, out));
    // The 64th byte of the name is replaced by the terminator on the way out.
    EXPECT_EQ(std::string(out.name), std::string(63, 'y'));
    // The read index is stored back in range (8), equal to the reduced write index, so no further
    // entry is pending.
    EXPECT_EQ(ring->readIndex, 8u);
    EXPECT_FALSE(popParamChange(*ring, out));
}

TEST(ShmRegionNames, CarryTheEnginesProcessIdAndCounter) {
    // The counter is put after the process id: pid 4242 and counter 7 give "/qnp-4242-7"; wake
    // semaphores use the "/qnh-" prefix.
    EXPECT_EQ(shmRegionName(4242, 7), "/qnp-4242-7");
    EXPECT_EQ(wakeSemaphoreName(4242, 1), "/qnh-4242-1");
}

TEST(ShmRegion, CreatedByTheEngineAndOpenedByTheHostShareOneBlock) {
    const std::string name = testName("shared");
    std::string error;
    MappedRegion engineSide(createShmRegion(name, error));
    ASSERT_NE(engineSide, nullptr) << error;
    EXPECT_EQ(engineSide->magic, kShmMagic);
    EXPECT_EQ(engineSide->version, kShmVersion);
    EXPECT_EQ(engineSide->requestSeq, 0u);
    // The last sample of audio1 reads zero, so the whole region is mapped and starts zeroed.
    EXPECT_EQ(engineSide->audio1[kShmMaxSamples - 1], 0.0f);

    // The name is taken: a second engine-side creation fails and leaves the first alone.
    std::string second;
    // A second creation under a taken name fails with this message; the first mapping stays in use
    // below.
    EXPECT_EQ(createShmRegion(name, second), nullptr);
    EXPECT_EQ(second, "Sandbox shm_open failed.");

    ShmOpenFailure failure;
    MappedRegion hostSide(openShmRegion(name, failure));
    ASSERT_NE(hostSide, nullptr);
    EXPECT_EQ(failure, ShmOpenFailure::None);
    engineSide->audio0[100] = 0.75f;
    // A store through one mapping is seen by a load through the other, since both map the same
    // block.
    shmStore(engineSide->requestSeq, std::uint64_t{3});
    EXPECT_EQ(shmLoad(hostSide->requestSeq), 3u);
    EXPECT_EQ(hostSide->audio0[100], 0.75f);

    // Once the engine has removed the name, nobody else can open the block.
    ::shm_unlink(name.c_str());
    EXPECT_EQ(openShmRegion(name, failure), nullptr);
    EXPECT_EQ(failure, ShmOpenFailure::Open);
}

TEST(ShmRegion, AnInstanceBlockReplacesOneAnEarlierProcessWithThisPidLeft) {
    // As a killed engine that had this pid leaves its first instance's block.
    const unsigned long long number = 4'000'000'000ULL;
    const std::string leftoverName = shmRegionName(static_cast<long>(::getpid()), number);
    // The leftover is only 4096 bytes, smaller than a real region.
    const int fd = ::shm_open(leftoverName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ::close(fd);

    std::string name, error;
    // createInstanceShmRegion reports the name it used even when it fails, which lets the leftover
    // be unlinked before the result is checked.
    MappedRegion block(createInstanceShmRegion(number, name, error));
    EXPECT_EQ(name, leftoverName);
    ::shm_unlink(leftoverName.c_str());
    ASSERT_NE(block, nullptr) << error;
    EXPECT_EQ(block->magic, kShmMagic);
    EXPECT_EQ(block->requestSeq, 0u);
    // The block is resized to its full size rather than reusing the leftover's 4096 bytes.
    EXPECT_EQ(block->audio1[kShmMaxSamples - 1], 0.0f); // the whole block, not the leftover's size
}

TEST(ShmRegion, TheHostChecksTheMagicAndTheSizeButNotTheVersion) {
    struct Case {
        const char* tag;
        std::uint32_t magic;
        std::uint32_t version;
        std::size_t bytes;
        ShmOpenFailure expected;
    };
    const Case cases[] = {
        {"version", kShmMagic, 99, kShmRegionBytes, ShmOpenFailure::None},
        {"magic", 0x4C504E51, kShmVersion, kShmRegionBytes, ShmOpenFailure::Magic},
        {"short", kShmMagic, kShmVersion, 4096, ShmOpenFailure::Map},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string name = testName(c.tag);
        const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.bytes)), 0);
        // Writes magic then version at offset 0, where the region's header starts.
        const std::uint32_t head[2] = {c.magic, c.version};
        ASSERT_EQ(::pwrite(fd, head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
        ::close(fd);
        ShmOpenFailure failure;
        MappedRegion region(openShmRegion(name, failure));
        EXPECT_EQ(failure, c.expected);
        // A region is returned exactly when the failure is None.
        EXPECT_EQ(region != nullptr, c.expected == ShmOpenFailure::None);
        ::shm_unlink(name.c_str());
    }
}

} // namespace
} // namespace quenlar::engine

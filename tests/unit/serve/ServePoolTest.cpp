// The serve pool and its workers over in-process plugins: worker counts,
// changes and resets without audio, a reset requested during a reset, polling
// without a semaphore, suspension, a paced caller's blocks served while the
// workers keep watch or wait aside, an offline caller woken by each answer,
// unloading while workers run, and a shutdown whose posts one worker took.
#include "engine/platform/SharedFutex.h"
#include "tests/unit/plugin_host/PluginTestSupport.h"
#include "tests/unit/serve/ServeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace quenlar::host::test {
namespace {

using engine::shmLoad;
using engine::shmStore;

TEST(ServeWorkerCount, FromTheVariableOrTheUsableCpus) {
    struct Case {
        const char* variable;
        int cpus;
        int expected;
    };
    const Case cases[] = {
        {nullptr, 4, 2}, {"0", 4, 2},   {nullptr, 7, 2},  {nullptr, 8, 2},   {nullptr, 12, 3}, {nullptr, 32, 4},
        {"40", 4, 16},   {"3", 32, 3},  {"1", 32, 1},     {"", 16, 4},       {"two", 16, 4},   {"2x", 16, 4},
        {"-3", 4, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(serveWorkerCount(c.variable, c.cpus), c.expected) << (c.variable ? c.variable : "unset") << " " << c.cpus;

    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(usableCpuCount(), CPU_COUNT(&set));
}

TEST(ServeWatchSwitch, OnlyExactlyZeroTurnsTheWatchOff) {
    struct Case {
        const char* variable;
        bool enabled;
    };
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"00", true}, {"off", true}, {"0", false}};
    for (const Case& c : cases)
        EXPECT_EQ(serveWatchEnabled(c.variable), c.enabled) << (c.variable ? c.variable : "unset");
}

class ServePoolTest : public engine::WithMessageThread {};

TEST_F(ServePoolTest, AChangeAndAResetWithoutAudioAreTakenByAnIdleWorker) {
    ServePool pool;
    pool.setSemaphore(testSemaphore());
    ASSERT_NE(pool.semaphore(), nullptr);
    pool.start(1);
    TestBlock block;
    auto owned = std::make_unique<FakePlugin>();
    FakePlugin& plugin = *owned;
    auto state = preparedState(block, std::move(owned));
    state->inPool = pool.add(state.get());
    ASSERT_TRUE(state->inPool);
    // Long enough for the worker to pass its quick idle passes and sleep on the semaphore.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ASSERT_TRUE(engine::pushParamChange(block.engine->messageRing, "Gain", 0.25f));
    sem_post(pool.semaphore());
    EXPECT_TRUE(eventually([&] { return plugin.gain->get() == 0.25f; }));
    ASSERT_TRUE(engine::pushParamChange(block.engine->otherRing, "0", 2.0f)); // by index, clamped to 1
    sem_post(pool.semaphore());
    EXPECT_TRUE(eventually([&] { return plugin.gain->get() == 1.0f; }));

    shmStore(block.engine->reset, 1u);
    sem_post(pool.semaphore());
    // The worker clears the flag before it calls the plugin's reset.
    EXPECT_TRUE(eventually([&] { return shmLoad(block.engine->reset) == 0 && plugin.resets.load() == 1; }));
    EXPECT_EQ(plugin.resets.load(), 1);
    // No audio came: the one plugin call is the reset's hand-over of the
    // changes, which the plugin has not processed yet, before the reset.
    EXPECT_EQ(plugin.blocks.load(), 1);
    pool.unloadInstance(*state);
    pool.shutdown();
}

// A host that fell behind (held stopped) finds a lane's values from the
// audio thread in one ring and the value the engine put back once the lane
// went, made after them, in the message thread's: the value put back plays.
TEST_F(ServePoolTest, TheMessageThreadsChangeLandsAfterTheOtherThreadsChangesWaitingBeforeIt) {
    ServePool pool;
    pool.setSemaphore(testSemaphore());
    pool.start(1);
    TestBlock block;
    auto owned = std::make_unique<FakePlugin>();
    FakePlugin& plugin = *owned;
    std::mutex setMutex;
    std::vector<float> sets; // the values the plugin was given, in order
    plugin.gain->onSet = [&](float value) {
        std::lock_guard lock(setMutex);
        sets.push_back(value);
    };
    auto state = preparedState(block, std::move(owned));
    state->inPool = pool.add(state.get());
    ASSERT_TRUE(state->inPool);
    // Long enough for the worker to pass its quick idle passes and sleep on the semaphore.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int k = 0; k < 20; ++k)
        ASSERT_TRUE(engine::pushParamChange(block.engine->otherRing, "Gain", 0.1f + 0.001f * static_cast<float>(k)));
    ASSERT_TRUE(engine::pushParamChange(block.engine->messageRing, "Gain", 0.25f));
    sem_post(pool.semaphore());
    const auto given = [&] {
        std::lock_guard lock(setMutex);
        return sets;
    };
    ASSERT_TRUE(eventually([&] { return given().size() >= 21; }));
    EXPECT_EQ(given().size(), 21u);
    EXPECT_EQ(given().back(), 0.25f);
    pool.unloadInstance(*state);
    pool.shutdown();
}

// A reader that must see every change made so far (a values or state read)
// reads at once only when blocks come and no change waits. A change a worker
// has taken off its ring but not yet given the plugin still waits: read then,
// the plugin would report the value before it.
TEST_F(ServePoolTest, AChangeInAWorkersHandsStillWaitsForAReader) {
    ServePool pool;
    pool.setSemaphore(testSemaphore());
    pool.start(1);
    TestBlock block;
    auto owned = std::make_unique<FakePlugin>();
    FakePlugin& plugin = *owned;
    // The change to 0.25 stops in the worker's hands until released.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    plugin.gain->onSet = [&](float value) {
        if (value != 0.25f)
            return;
        entered.set_value();
        released.wait();
    };
    auto state = preparedState(block, std::move(owned));
    state->inPool = pool.add(state.get());
    // A block served: blocks count as coming for a while.
    const std::uint64_t seq = block.post(64);
    sem_post(pool.semaphore());
    ASSERT_TRUE(eventually([&] { return shmLoad(block.engine->doneSeq) == seq; }));

    ASSERT_TRUE(engine::pushParamChange(block.engine->messageRing, "Gain", 0.25f));
    sem_post(pool.semaphore());
    entered.get_future().wait();
    EXPECT_FALSE(engine::paramRingHasWork(block.engine->messageRing));
    EXPECT_FALSE(state->blocksCarryChanges()) << "a read now would report the gain before the change";
    release.set_value();
    EXPECT_TRUE(eventually([&] { return plugin.gain->get() == 0.25f; }));
    pool.unloadInstance(*state);
    pool.shutdown();
}

TEST_F(ServePoolTest, AResetRequestedDuringAResetIsNotLost) {
    ServePool pool;
    pool.setSemaphore(testSemaphore());
    pool.start(2);
    TestBlock block;
    auto owned = std::make_unique<FakePlugin>();
    FakePlugin& plugin = *owned;
    // The engine asks again while the plugin is still inside its first reset.
    plugin.onReset = [&](int n) {
        if (n == 1)
            shmStore(block.engine->reset, 1u);
    };
    auto state = preparedState(block, std::move(owned));
    state->inPool = pool.add(state.get());
    shmStore(block.engine->reset, 1u);
    sem_post(pool.semaphore());
    EXPECT_TRUE(eventually([&] { return plugin.resets.load() == 2 && shmLoad(block.engine->reset) == 0; }))
        << plugin.resets.load() << " resets";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(plugin.resets.load(), 2);
    pool.unloadInstance(*state);
}

TEST_F(ServePoolTest, WithoutASemaphoreIdleWorkersPoll) {
    ServePool pool;
    pool.start(2);
    TestBlock block;
    auto state = preparedState(block, std::make_unique<FakePlugin>());
    state->inPool = pool.add(state.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t seq = block.post(64);
        EXPECT_TRUE(eventually([&] { return shmLoad(block.engine->doneSeq) == seq; }));
    }
    pool.unloadInstance(*state);
}

TEST_F(ServePoolTest, ASuspendedInstanceIsLeftAloneUntilResumed) {
    ServePool pool;
    pool.setSemaphore(testSemaphore());
    pool.start(2);
    TestBlock block;
    auto owned = std::make_unique<FakePlugin>();
    FakePlugin& plugin = *owned;
    auto state = preparedState(block, std::move(owned));
    state->inPool = pool.add(state.get());

    pool.suspend(*state, true);
    const std::uint64_t seq = block.post(64);
    ASSERT_TRUE(engine::pushParamChange(block.engine->otherRing, "Gain", 0.5f));
    pool.wakeAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(shmLoad(block.engine->doneSeq), 0u);
    EXPECT_EQ(plugin.gain->get(), 1.0f);
    pool.resume(*state);
    pool.wakeAll();
    EXPECT_TRUE(eventually([&] { return shmLoad(block.engine->doneSeq) == seq; }));
    EXPECT_EQ(plugin.gain->get(), 0.5f);
    pool.unloadInstance(*state);
}

// A caller that posts its instances' blocks once per period, as the engine's
// audio thread does: every block of every instance is processed once (its
// gain applied to what was posted), whether a watching worker catches it,
// a worker waiting aside is woken for it, or a post left pending brings it.
TEST_F(ServePoolTest, EveryBlockOfAPacedCallerIsServedOnce) {
    struct Case {
        int workers;
        int instances;
    };
    const Case cases[] = {{2, 1}, {2, 3}, {4, 3}, {1, 2}};
    constexpr int kBlocks = 40;
    constexpr int kSamples = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.instances << " instances");
        ServePool pool;
        pool.setSemaphore(testSemaphore());
        pool.start(c.workers);
        std::vector<std::unique_ptr<TestBlock>> blocks;
        std::vector<std::unique_ptr<ServeState>> states;
        std::vector<FakePlugin*> plugins;
        for (int i = 0; i < c.instances; ++i) {
            blocks.push_back(std::make_unique<TestBlock>());
            auto owned = std::make_unique<FakePlugin>();
            owned->gain->setValue(0.5f);
            plugins.push_back(owned.get());
            states.push_back(preparedState(*blocks.back(), std::move(owned)));
            states.back()->inPool = pool.add(states.back().get());
            ASSERT_TRUE(states.back()->inPool);
        }
        auto due = std::chrono::steady_clock::now();
        for (int n = 1; n <= kBlocks; ++n) {
            due += std::chrono::milliseconds(2);
            std::this_thread::sleep_until(due);
            const float level = 0.01f * static_cast<float>(n);
            for (auto& b : blocks) {
                std::fill_n(b->engine->audio0, kSamples, level);
                std::fill_n(b->engine->audio1, kSamples, -level);
                b->post(kSamples);
                sem_post(pool.semaphore());
            }
            for (auto& b : blocks) {
                ASSERT_TRUE(eventually([&] { return shmLoad(b->engine->doneSeq) == static_cast<std::uint64_t>(n); }))
                    << "block " << n;
                EXPECT_EQ(b->engine->audio0[kSamples - 1], level * 0.5f);
                EXPECT_EQ(b->engine->audio1[0], -level * 0.5f);
            }
        }
        for (int i = 0; i < c.instances; ++i) {
            EXPECT_EQ(plugins[static_cast<std::size_t>(i)]->blocks.load(), kBlocks);
            pool.unloadInstance(*states[static_cast<std::size_t>(i)]);
        }
        pool.shutdown();
    }
}

// An offline render's instance: the engine thread posts a block and sleeps on
// the block's done word until the answer wakes it (a wait that timed out would
// mean no wake came). Its blocks, posted a few milliseconds apart, set no pace:
// no watch follows them, beside a paced instance in the same pool or alone.
TEST_F(ServePoolTest, AnOfflineBlockWakesItsSleepingCallerAndSetsNoPace) {
    struct Case {
        int workers;
        bool pacedNeighbour; // a live instance in the pool that posts nothing
    };
    const Case cases[] = {{1, false}, {2, false}, {2, true}};
    constexpr int kBlocks = 12;
    constexpr int kSamples = 128;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers" << (c.pacedNeighbour ? ", paced neighbour" : ""));
        ServePool pool;
        pool.setSemaphore(testSemaphore());
        pool.start(c.workers);
        TestBlock block, neighbourBlock;
        auto owned = std::make_unique<FakePlugin>();
        owned->gain->setValue(0.25f);
        FakePlugin& plugin = *owned;
        auto state = preparedState(block, std::move(owned));
        state->offline = true;
        state->inPool = pool.add(state.get());
        std::unique_ptr<ServeState> neighbour;
        if (c.pacedNeighbour) {
            neighbour = preparedState(neighbourBlock, std::make_unique<FakePlugin>());
            neighbour->inPool = pool.add(neighbour.get());
        }
        for (int n = 1; n <= kBlocks; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // well above the shortest watched period
            const float level = 0.02f * static_cast<float>(n);
            std::fill_n(block.engine->audio0, kSamples, level);
            std::fill_n(block.engine->audio1, kSamples, -level);
            const std::uint64_t seq = block.post(kSamples);
            sem_post(pool.semaphore());
            for (;;) {
                const std::uint64_t done = shmLoad(block.engine->doneSeq);
                if (done >= seq)
                    break;
                ASSERT_NE(engine::waitOnSharedWord(engine::doneSeqWord(*block.engine),
                                                   static_cast<std::uint32_t>(done), 30'000'000'000),
                          engine::FutexWait::timedOut)
                    << "block " << n << " was answered without waking its caller";
            }
            EXPECT_EQ(block.engine->audio0[kSamples - 1], level * 0.25f);
            EXPECT_EQ(block.engine->audio1[0], -level * 0.25f);
        }
        EXPECT_EQ(plugin.blocks.load(), kBlocks);
        EXPECT_EQ(pool.currentWatch().until, 0) << "offline blocks made a watch";
        pool.unloadInstance(*state);
        if (neighbour)
            pool.unloadInstance(*neighbour);
        pool.shutdown();
    }
}

// Instances come and go while the engine keeps posting to them and the workers
// run. unloadInstance must return only once no worker can still reach the
// state, which is destroyed right after; serve_asan_test turns a late touch
// into a failure (unloading without waiting for the workers fails there in
// about one run of two), and every build checks that unloading clears `ready`.
TEST_F(ServePoolTest, UnloadingWhileWorkersRunFreesNothingInUse) {
    ServePool pool;
    pool.setSemaphore(testSemaphore());
    pool.start(4);
    constexpr int kInstances = 6;
    std::vector<std::unique_ptr<TestBlock>> blocks;
    for (int i = 0; i < kInstances; ++i)
        blocks.push_back(std::make_unique<TestBlock>());
    std::atomic<bool> stopPosting{false};
    std::thread engineSide([&] {
        while (!stopPosting.load()) {
            for (auto& b : blocks) {
                b->post(32);
                shmStore(b->engine->reset, 1u);
            }
            sem_post(pool.semaphore());
            std::this_thread::yield();
        }
    });

    std::vector<std::unique_ptr<ServeState>> states(kInstances);
    int processed = 0;
    for (int round = 0; round < 600; ++round) {
        const int i = round % kInstances;
        if (states[i] != nullptr) {
            auto* plugin = static_cast<FakePlugin*>(states[i]->plugin.get());
            processed += plugin->blocks.load();
            pool.unloadInstance(*states[i]);
            EXPECT_EQ(shmLoad(blocks[i]->engine->ready), 0u);
            states[i].reset();
            blocks[i]->reopen();
        }
        states[i] = preparedState(*blocks[i], std::make_unique<FakePlugin>(), 64);
        states[i]->inPool = pool.add(states[i].get());
        ASSERT_TRUE(states[i]->inPool);
        shmStore(blocks[i]->engine->ready, 1u);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    stopPosting.store(true);
    engineSide.join();
    for (auto& state : states)
        pool.unloadInstance(*state);
    pool.shutdown();
    EXPECT_GT(processed, 0);
}

TEST_F(ServePoolTest, ShutdownEndsEveryWorkerWhosePostAnotherTook) {
    // A worker that is awake takes every post it finds before it looks at the
    // stop flag again, so it can take a post the shutdown meant for a worker
    // asleep. Here the test takes one of them, as such a worker would; the
    // workers asleep may be quicker, so rounds go on until it has done so a
    // few times.
    int taken = 0;
    for (int round = 0; round < 200 && taken < 5; ++round) {
        const std::string name = "/qnl-serve-shutdown-" + std::to_string(::getpid());
        sem_t* const sem = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
        ASSERT_NE(sem, SEM_FAILED);
        // A second reference, so that the semaphore stays mapped for the
        // taker after the pool's shutdown closes its own.
        sem_t* const kept = ::sem_open(name.c_str(), 0);
        ASSERT_EQ(kept, sem);
        ::sem_unlink(name.c_str());
        {
            ServePool pool;
            pool.setSemaphore(sem);
            pool.start(3);
            // Long enough for every worker to sleep on the semaphore.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::atomic<bool> over{false};
            bool took = false;
            std::thread taker([&] {
                while (!over.load() && !took)
                    took = sem_trywait(sem) == 0;
            });
            auto shutDown = std::async(std::launch::async, [&] { pool.shutdown(); });
            const bool ended = shutDown.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            over.store(true);
            taker.join();
            if (!ended) {
                sem_post(sem); // lets the worker left asleep end, so that the test does
                shutDown.wait();
            }
            ASSERT_TRUE(ended) << "a worker slept through the shutdown of round " << round;
            taken += took ? 1 : 0;
        }
        ::sem_close(kept);
    }
    EXPECT_GT(taken, 0) << "the test never took a post the shutdown made";
}

} // namespace
} // namespace quenlar::host::test

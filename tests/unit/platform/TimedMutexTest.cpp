// The mutex waited for within a time limit: it keeps its holders to one at a
// time whichever way they took it, and a wait gives up while another thread
// holds it. Built with ThreadSanitizer too (scripts/run-sanitizers.sh --thread),
// where a lock taken within a time limit must be seen as taken: otherwise its
// release is reported as the release of a mutex nobody holds, and the counter
// written under it as a race.
#include "engine/platform/TimedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using quenlar::engine::TimedMutex;

TEST(TimedMutex, HoldersTakeItOneAtATimeWhicheverWayTheyTookIt) {
    constexpr int kRounds = 2000;
    TimedMutex mutex;
    long counter = 0; // written only under the mutex
    std::atomic<int> notTaken{0};
    const auto withinALimit = [&] {
        for (int i = 0; i < kRounds; ++i) {
            std::unique_lock<TimedMutex> lock(mutex, std::chrono::seconds(60));
            if (!lock.owns_lock()) {
                notTaken.fetch_add(1);
                continue;
            }
            ++counter;
        }
    };
    const auto plainly = [&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::lock_guard<TimedMutex> lock(mutex);
            ++counter;
        }
    };
    std::thread first(withinALimit);
    std::thread second(withinALimit);
    std::thread third(plainly);
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(notTaken.load(), 0);
    EXPECT_EQ(counter, 3L * kRounds);
}

TEST(TimedMutex, AWaitGivesUpWhileAnotherThreadHoldsIt) {
    TimedMutex mutex;
    bool taken = true;
    {
        const std::lock_guard<TimedMutex> held(mutex);
        std::thread waiter([&] { taken = mutex.try_lock_for(std::chrono::milliseconds(20)); });
        waiter.join();
    }
    EXPECT_FALSE(taken);
    // Let go, it is taken again, by a wait within a limit as by a plain lock.
    std::thread waiter([&] {
        taken = mutex.try_lock_for(std::chrono::seconds(60));
        if (taken)
            mutex.unlock();
    });
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

// The sandbox client driving the real quenlar-plugin-host in serve mode:
// request ids, late answers, a dying host, a stopped host given up early and
// a slow one waited for, a frame larger than a pipe kept whole for a stopped host,
// ending a host that ignores its closed input, the one-reaper rule and the
// wake semaphore's name.

#include "engine/plugin_sandbox/SandboxProcess.h"
#include "tests/unit/plugin_sandbox/SandboxTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace quenlar::engine {
namespace {

class SandboxProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ignoreSigpipe(); }

    std::unique_ptr<SandboxProcess> start(bool withSemaphore = true) {
        auto process = std::make_unique<SandboxProcess>();
        std::vector<std::string> args{"--serve"};
        if (withSemaphore) {
            const std::string sem = process->createWakeSemaphore();
            EXPECT_FALSE(sem.empty());
            args.insert(args.end(), {"--sem", sem});
        }
        EXPECT_TRUE(process->spawn(hostPath(), args));
        return process;
    }
};

std::string idOf(const std::optional<json>& answer) { return answer ? answer->value("id", "") : "<none>"; }

TEST_F(SandboxProcessTest, RequestsCarryIdsInOrderAndGetTheirOwnAnswers) {
    auto host = start();
    const json unknown = {{"instanceId", "7"}};
    for (const char* expected : {"1", "2", "3"}) {
        const auto answer = host->request("plug.params", unknown, 5000);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(idOf(answer), expected);
        EXPECT_FALSE(answer->value("ok", true));
        EXPECT_EQ((*answer)["error"]["message"], "No such instance (call plug.load first): 7");
    }
    EXPECT_TRUE(host->alive());
}

TEST_F(SandboxProcessTest, ALateAnswerIsDroppedAndTheNextRequestGetsItsOwn) {
    auto host = start();
    ASSERT_TRUE(host->request("plug.params", json::object(), 5000)); // the host is serving
    stopProcess(host->pid());
    EXPECT_FALSE(host->request("plug.params", {{"instanceId", "late"}}, 100));
    ::kill(host->pid(), SIGCONT);
    const auto answer = host->request("plug.params", {{"instanceId", "own"}}, 5000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(idOf(answer), "3");
    EXPECT_EQ((*answer)["error"]["message"], "No such instance (call plug.load first): own");
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(SandboxProcessTest, AStoppedHostIsNotWaitedForAndAnswersAgainOnceResumed) {
    auto host = start();
    ASSERT_TRUE(host->request("plug.params", json::object(), 5000)); // id 1: the host is serving
    stopProcess(host->pid());
    // Each of these would hold its caller a minute or more; a stopped host is given up long before.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(host->request("plug.params", {{"instanceId", "a"}}, 60'000));
    EXPECT_TRUE(host->stopped());
    EXPECT_FALSE(host->requestWhileAlive("plug.prepare", {{"instanceId", "b"}}, 60'000, 600'000));
    EXPECT_FALSE(host->request("plug.getState", {{"instanceId", "c"}}, 60'000));
    EXPECT_LT(since(asked), std::chrono::seconds(10));
    EXPECT_TRUE(host->alive()) << "stopped is not ended";
    ::kill(host->pid(), SIGCONT);
    // The three late answers (ids 2 to 4) come first and are dropped by their ids.
    const auto answer = host->request("plug.params", {{"instanceId", "own"}}, 5000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(idOf(answer), "5");
    EXPECT_EQ((*answer)["error"]["message"], "No such instance (call plug.load first): own");
    EXPECT_FALSE(host->stopped());
}

TEST_F(SandboxProcessTest, ALoaderWaitsThroughAStopWithoutHoldingTheHostsOtherRequests) {
    auto host = start();
    ASSERT_TRUE(host->request("plug.params", json::object(), 5000)); // the host is serving
    stopProcess(host->pid());
    std::atomic<bool> stopLoads{false};
    const auto loader = [&](const char* instance, std::optional<json>& answer) {
        SandboxProcess::giveUpLongWaitsWhen(&stopLoads, SandboxProcess::StoppedHost::waitUntilResumed);
        answer = host->requestWhileAlive("plug.params", {{"instanceId", instance}}, 60'000, 600'000);
        SandboxProcess::giveUpLongWaitsWhen(nullptr);
    };
    std::optional<json> first, second;
    std::thread one([&] { loader("first", first); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!host->stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(host->stopped());
    // The waiting loader has let go of the request lock: a delivery gets it and is queued.
    bool queued = false;
    EXPECT_FALSE(host->deliver("plug.params", {{"instanceId", "queued"}}, 2000, queued));
    EXPECT_TRUE(queued);
    ::kill(host->pid(), SIGCONT);
    one.join();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["error"]["message"], "No such instance (call plug.load first): first");
    // Stopped again, a loader told to stop gives its wait up.
    stopProcess(host->pid());
    std::thread two([&] { loader("second", second); });
    while (!host->stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopLoads.store(true);
    two.join();
    EXPECT_FALSE(second.has_value());
    ::kill(host->pid(), SIGCONT);
    const auto own = host->request("plug.params", {{"instanceId", "own"}}, 5000);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ((*own)["error"]["message"], "No such instance (call plug.load first): own");
}

TEST_F(SandboxProcessTest, AHostThatRunsButNeverAnswersKeepsItsWholeTimeOut) {
    // A process that runs (asleep) and never reads its input nor answers: a slow host.
    SandboxProcess silent;
    ASSERT_TRUE(silent.spawn("/bin/sleep", {"600"}));
    auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent.request("plug.getState", json::object(), 1500));
    EXPECT_GE(since(asked), std::chrono::milliseconds(1500)) << "waited to its time-out";
    EXPECT_FALSE(silent.stopped());
    asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent.requestWhileAlive("plug.load", json::object(), 500, 1500));
    EXPECT_GE(since(asked), std::chrono::milliseconds(1500));
    // Stopped while a wait goes on: that wait gives up long before its minute.
    const pid_t pid = silent.pid();
    std::thread stopper([pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopProcess(pid);
    });
    asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent.request("plug.getState", json::object(), 60'000));
    stopper.join();
    EXPECT_LT(since(asked), std::chrono::seconds(10));
    EXPECT_TRUE(silent.stopped());
    // Resumed, it is waited for in full again.
    ::kill(pid, SIGCONT);
    asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent.request("plug.getState", json::object(), 1000));
    EXPECT_GE(since(asked), std::chrono::milliseconds(1000));
    EXPECT_FALSE(silent.stopped());
}

TEST_F(SandboxProcessTest, ADeliveryNotGivenTheLockInTimeIsNotSentUnlessItsCallerMayWaitLonger) {
    // A host that runs and never answers: another thread's long request holds the lock.
    SandboxProcess silent;
    ASSERT_TRUE(silent.spawn("/bin/sleep", {"600"}));
    std::thread holder([&] { silent.requestWhileAlive("plug.load", json::object(), 500, 2500); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool queued = true;
    EXPECT_FALSE(silent.deliver("plug.setState", {{"instanceId", "a"}}, 300, queued));
    EXPECT_FALSE(queued) << "not sent: the caller is told, nothing is kept for later";
    EXPECT_FALSE(silent.deliveriesOutstanding());
    // A caller that may wait as long as a load has it once the other request ends, and
    // sends; unanswered within its time-out, the request stays with the host.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent.deliver("plug.setState", {{"instanceId", "b"}}, 300, queued, 60'000));
    EXPECT_TRUE(queued);
    EXPECT_TRUE(silent.deliveriesOutstanding());
    EXPECT_LT(since(asked), std::chrono::seconds(30));
    holder.join();
}

TEST_F(SandboxProcessTest, AHostKilledFromOutsideEndsTheWaitAndIsSeenDead) {
    auto host = start();
    ASSERT_TRUE(host->request("plug.params", json::object(), 5000));
    EXPECT_TRUE(host->alive());
    ::kill(host->pid(), SIGKILL);
    // The end of the host's output ends the wait (the time-out is far away), or the write fails.
    EXPECT_FALSE(host->request("plug.params", json::object(), 600'000));
    // The pipe closes a moment before the process can be reaped.
    EXPECT_TRUE(eventually([&] { return !host->alive(); })) << "a failed read or write makes checks ask the system";
    EXPECT_TRUE(host->exited());
    EXPECT_FALSE(host->requestWhileAlive("plug.load", json::object(), 100, 600'000));
}

TEST_F(SandboxProcessTest, AFrameLargerThanAPipeWaitsWholeForAStoppedHostAndReachesItOnceResumed) {
    auto host = start();
    ASSERT_TRUE(host->request("plug.params", json::object(), 5000));
    const pid_t pid = host->pid();
    stopProcess(pid);
    // Far more than a pipe holds: the frame can only be written in part while the host is stopped.
    const json big = {{"stateBase64", std::string(4 << 20, 'A')}, {"instanceId", "big"}};
    bool queued = false;
    EXPECT_FALSE(host->deliver("plug.setState", big, 5000, queued));
    EXPECT_TRUE(queued) << "kept for the host, not dropped";
    EXPECT_TRUE(host->deliveriesOutstanding());
    // A second one queues behind it, at once now that the host is known stopped.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(host->deliver("plug.setParams", {{"instanceId", "after"}, {"changes", json::array()}}, 60'000, queued));
    EXPECT_TRUE(queued);
    EXPECT_LT(since(asked), std::chrono::seconds(10));
    EXPECT_FALSE(host->request("plug.params", {{"instanceId", "read"}}, 60'000)) << "a read is not sent to a stopped host";
    EXPECT_FALSE(host->exited()) << "a stopped host is not ended";
    EXPECT_TRUE(host->alive());
    ::kill(pid, SIGCONT);
    // The host reads the whole frame, then the next: the stream stays whole and
    // both answers come (the instances named are unknown, so both are refusals).
    EXPECT_TRUE(eventually([&] { return !host->deliveriesOutstanding(); }));
    const auto answer = host->request("plug.params", {{"instanceId", "own"}}, 5000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["error"]["message"], "No such instance (call plug.load first): own");
    EXPECT_TRUE(host->alive());
    EXPECT_TRUE(processExists(pid));
}

TEST_F(SandboxProcessTest, TerminateEndsAHealthyHostAndKillsOneThatIgnoresItsInput) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped host" : "healthy host");
        auto host = start();
        ASSERT_TRUE(host->request("plug.params", json::object(), 5000));
        const pid_t pid = host->pid();
        if (stopped)
            stopProcess(pid);
        host.reset();
        EXPECT_FALSE(processExists(pid)) << "ended and reaped by the destructor";
    }
}

TEST_F(SandboxProcessTest, ConcurrentLivenessChecksReapOnceAndNeverSignalAReapedProcess) {
    auto host = start();
    ASSERT_TRUE(host->request("plug.params", json::object(), 5000));
    const pid_t pid = host->pid();
    std::atomic<bool> stop{false};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 6; ++t)
        checkers.emplace_back([&] {
            while (!stop.load()) {
                host->forgetLiveness();
                (void)host->alive();
            }
        });
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return host->exited(); }));
    stop = true;
    for (auto& t : checkers)
        t.join();
    EXPECT_FALSE(host->alive());
    // Reaped once; nobody is left to wait for, so waitpid reports ECHILD.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    host->terminate(); // no signal to a reaped id: terminate sees `exited` and stops
    EXPECT_TRUE(host->exited());
}

TEST_F(SandboxProcessTest, TheSemaphoreNameIsRemovedOnceTheHostHasAnswered) {
    auto host = start();
    const std::string name = host->semaphoreName();
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(host->request("plug.params", json::object(), 5000));
    EXPECT_TRUE(host->semaphoreNameRemoved());
    EXPECT_FALSE(semaphoreNameExists(name));

    // A host that never answered: the name goes with the host.
    auto silent = std::make_unique<SandboxProcess>();
    const std::string other = silent->createWakeSemaphore();
    ASSERT_TRUE(semaphoreNameExists(other));
    ASSERT_TRUE(silent->spawn(hostPath(), {"--serve", "--sem", other}));
    silent.reset();
    EXPECT_FALSE(semaphoreNameExists(other));
}

TEST_F(SandboxProcessTest, SpawnFailureLeavesNothingRunning) {
    SandboxProcess process;
    EXPECT_FALSE(process.spawn("/nonexistent/quenlar-plugin-host", {"--serve"}));
    EXPECT_FALSE(process.alive());
    EXPECT_FALSE(process.request("plug.params", json::object(), 100));
}

TEST(PluginSandboxSwitch, OnlyExactlyZeroTurnsTheSandboxOff) {
    ASSERT_FALSE(pluginHostBinaryPath().empty());
    const struct {
        const char* value;
        bool enabled;
    } cases[] = {{"0", false}, {"00", true}, {"false", true}, {"", true}, {"1", true}};
    for (const auto& c : cases) {
        ::setenv("QUENLAR_PLUGIN_SANDBOX", c.value, 1);
        EXPECT_EQ(pluginSandboxEnabled(), c.enabled) << '"' << c.value << '"';
    }
    ::unsetenv("QUENLAR_PLUGIN_SANDBOX");
    EXPECT_TRUE(pluginSandboxEnabled());
}

} // namespace
} // namespace quenlar::engine

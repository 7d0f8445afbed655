#pragma once
// Shared helpers of the sandbox tests: the host program beside the test, and
// questions about a process id asked of the system.

#include "engine/plugin_sandbox/HostProgram.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <semaphore.h>

namespace quenlar::engine {

// A write to a dead host's pipe must fail with an error, as in the engine.
inline void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

inline std::string hostPath() {
    const std::string path = pluginHostBinaryPath();
    EXPECT_FALSE(path.empty()) << "quenlar-plugin-host is not linked beside the test";
    return path;
}

// Whether a process of this id exists (a zombie counts).
inline bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Polls a condition for up to ten seconds.
inline bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Stops a process with SIGSTOP and waits until every one of its threads is stopped
// (the signal reaches the threads a moment after kill returns).
inline void stopProcess(pid_t pid) {
    ::kill(pid, SIGSTOP);
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    const bool stopped = eventually([&] {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(taskDir, ec)) {
            std::ifstream stat(task.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'T')
                return false;
        }
        return !ec;
    });
    EXPECT_TRUE(stopped) << "process " << pid << " did not stop";
}

inline bool semaphoreNameExists(const std::string& name) {
    sem_t* sem = ::sem_open(name.c_str(), 0);
    if (sem == SEM_FAILED)
        return false;
    ::sem_close(sem);
    return true;
}

} // namespace quenlar::engine

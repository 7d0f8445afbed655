#include "engine/platform/UnplannedExit.h"

#include "bridge/Log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

// Each line is made beforehand: the hook runs on whatever thread called
// exit(), maybe while another thread holds a lock it would need, so it only
// writes bytes already there and ends the process.
constexpr std::size_t kLineBytes = 4096;
struct Line {
    char text[kLineBytes];
    std::size_t size = 0;
};
Line lines[3]; // [0] no probe running; [1], [2] the probes, in turn
std::atomic<int> current{0};
int nextProbeLine = 1;
std::atomic<bool> allowed{false};
pid_t enginePid = 0;
const char* logComponent = "engine.main";

// The longest message kept: its line stays within kLineBytes however it is escaped.
constexpr std::size_t kMessageBytes = 600;

void fill(Line& line, const std::string& message) {
    const std::string text = bridge::formatLogLine(logComponent, "error", message.substr(0, kMessageBytes));
    line.size = std::min(text.size(), kLineBytes);
    std::memcpy(line.text, text.data(), line.size);
}

// Ends the process without the C library's _exit, which the engine program replaces.
[[noreturn]] void endProcess(int status) {
    for (;;)
        ::syscall(SYS_exit_group, status);
}

[[noreturn]] void endUnplanned() {
    const Line& line = lines[current.load(std::memory_order_acquire)];
    if (line.size > 0)
        (void)!::write(STDERR_FILENO, line.text, line.size);
    endProcess(kUnplannedExitCode);
}

// exit() and quick_exit() run this; in a child forked from the engine (a
// plugin's helper) they end the child as it asked. The process ID is asked of
// the kernel, not of the C library's cache.
void onExit() {
    if (!allowed.load(std::memory_order_acquire) && ::syscall(SYS_getpid) == enginePid)
        endUnplanned();
}

} // namespace

void UnplannedExit::install(const char* component) {
    logComponent = component;
    enginePid = ::getpid();
    fill(lines[0], "Something other than the engine (a plugin in process?) called exit() or _exit(); the engine ends with code " +
                       std::to_string(kUnplannedExitCode) + ".");
    std::atexit(onExit);
    std::at_quick_exit(onExit);
}

void UnplannedExit::allowExit() { allowed.store(true, std::memory_order_release); }

void UnplannedExit::quickExit(int status) {
    // The process ID is asked of the kernel: a child forked from the engine ends as it asked.
    if (enginePid == 0 || allowed.load(std::memory_order_acquire) || ::syscall(SYS_getpid) != enginePid)
        endProcess(status);
    endUnplanned();
}

UnplannedExit::Probing::Probing(const std::string& fileOrIdentifier) {
    const int slot = nextProbeLine;
    nextProbeLine = slot == 1 ? 2 : 1;
    fill(lines[slot], "A plugin probed in process called exit() or _exit(): " + fileOrIdentifier +
                          " (the next scan blocks it); the engine ends with code " +
                          std::to_string(kUnplannedExitCode) + ".");
    current.store(slot, std::memory_order_release);
}

UnplannedExit::Probing::~Probing() { current.store(0, std::memory_order_release); }

} // namespace quenlar::engine

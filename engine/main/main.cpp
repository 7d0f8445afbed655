// quenlar-engine: reads framed requests on standard input, answers on standard
// output, logs JSON lines on standard error. Takes no command-line arguments.

#include "bridge/Envelope.h"
#include "bridge/ErrorCodes.h"
#include "bridge/Frame.h"
#include "engine/dispatcher/Dispatcher.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/juce_audio_service/JuceAudioService.h"
#include "engine/assets/IsolatedDecodeCheck.h"
#include "engine/main/EngineOutput.h"
#include "engine/platform/Activity.h"
#include "engine/platform/FileSetCommit.h"
#include "engine/platform/FileSetRecovery.h"
#include "engine/platform/ProcessStdio.h"
#include "engine/platform/UnplannedExit.h"
#include "engine/plugin_host/PluginHost.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <new>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace quenlar;
using namespace quenlar::engine;
using json = nlohmann::json;

namespace {

std::string currentRequestId; // main thread only: the request being dispatched

// Lets the meter and autosave threads sleep and still stop at once.
struct StopSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;

    // Sleeps for the period; false once stopping.
    bool sleepFor(std::chrono::milliseconds period) {
        std::unique_lock lock(mutex);
        return !cv.wait_for(lock, period, [this] { return stopped; });
    }
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        cv.notify_all();
    }
};

// JUCE's own messages become log lines.
class JsonLogger : public juce::Logger {
    void logMessage(const juce::String& message) override { logLine("info", message.toStdString()); }
};

// Leading decimal number of a text (blanks and a sign allowed); 0 when there is none.
// Saturates instead of overflowing.
long long leadingNumber(const char* text) {
    if (text == nullptr)
        return 0;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text)
        return 0;
    return value;
}

void startTestCrashThread() {
    const long long ms = leadingNumber(std::getenv("QUENLAR_TEST_CRASH_AFTER_MS"));
    if (ms <= 0)
        return;
    logLine("warning", "QUENLAR_TEST_CRASH_AFTER_MS set; will crash for test purposes.");
    constexpr long long kLongest = 1'000'000'000'000LL; // about 31 years
    std::thread([ms = std::min(ms, kLongest)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        UnplannedExit::allowExit();
        std::_Exit(42);
    }).detach();
}

// Tests: with QUENLAR_TEST_MODE "1", QUENLAR_TEST_STOP_AT_RENAME=<n> makes the
// engine stop itself (SIGSTOP) before the n-th rename of every set of files it
// replaces together, so a test can kill it there or change the folder first.
void installTestRenameStop() {
    const char* mode = std::getenv("QUENLAR_TEST_MODE");
    const long long n = leadingNumber(std::getenv("QUENLAR_TEST_STOP_AT_RENAME"));
    if (mode == nullptr || std::string(mode) != "1" || n <= 0)
        return;
    FileSetCommit::beforeRename = [n](int rename) {
        if (rename == n)
            ::raise(SIGSTOP);
    };
}

// What an engine killed while it wrote files (stem and MP3 exports) left is
// put right before any request is served: sets half renamed are finished or
// undone, temporary files removed.
void recoverFileSetsLeftBehind() {
    const std::string folder = fileSetJournalFolder();
    const FileSetRecovery recovery = recoverFileSets(folder);
    if (recovery.finished > 0 || recovery.undone > 0)
        logLine("info", "file sets left by an engine that ended among its renames: " +
                            std::to_string(recovery.finished) + " finished, " + std::to_string(recovery.undone) +
                            " undone (journals in " + folder + ")");
    if (recovery.superseded > 0)
        logLine("info", "file sets left by an engine that ended among its renames: " +
                            std::to_string(recovery.superseded) +
                            " replaced since by other files, the ended engine's files beside them removed (journals in " +
                            folder + ")");
    if (recovery.unwritten > 0 || recovery.temporariesRemoved > 0)
        logLine("info", "files left by an engine that ended while it wrote them: " +
                            std::to_string(recovery.temporariesRemoved) + " temporary files removed, of " +
                            std::to_string(recovery.unwritten + recovery.finished + recovery.undone + recovery.superseded) +
                            " journals put right (journals in " + folder + ")");
    if (recovery.waiting > 0)
        logLine("warning", "file sets left by an engine that ended while it wrote them: " +
                               std::to_string(recovery.waiting) + " not put right now, their journals kept (in " +
                               folder + ")");
    for (const std::string& problem : recovery.problems)
        logLine("warning", "recovering an interrupted file set: " + problem);
}

void meterLoop(StopSignal& stop, JuceAudioService& audio, EngineCore& core) {
    while (stop.sleepFor(std::chrono::milliseconds(66))) {
        try {
            json snapshot = audio.meterSnapshot();
            if (snapshot.is_null())
                continue;
            json transport = core.meters().transportState();
            const bool playing = transport.is_object() && transport.value("state", json()) == "playing";
            snapshot["transport"] = std::move(transport);
            if (playing || core.meters().mixerActiveWhileStopped())
                snapshot["mixer"] = core.meters().mixerMeters();
            emitEvent("audio.meters", snapshot);
        } catch (const std::exception& e) {
            logLine("error", std::string("meter pass failed: ") + e.what());
        }
    }
}

void autosaveLoop(StopSignal& stop, EngineCore& core) {
    while (stop.sleepFor(std::chrono::milliseconds(500))) {
        try {
            const json failure = core.autosaveTick();
            if (!failure.is_null()) {
                logLine("warning", "autosave failed: " + failure.value("message", std::string()));
                emitEvent("session.autosaveFailed", failure);
            }
        } catch (const std::exception& e) {
            logLine("error", std::string("autosave pass failed: ") + e.what());
        }
    }
}

enum class LoopEnd { Shutdown, EndOfInput, Oversized };

// The longest the JUCE message loop waits for its turn while requests keep
// coming: what only the message thread does (making and preparing in-process
// plugins for the background loads, editor windows, letting plugin instances
// go) goes on however often a front end sends, rather than only once its
// input pauses for the whole input wait.
constexpr auto kMessageLoopTurnEvery = std::chrono::milliseconds(20);

LoopEnd mainLoop(Dispatcher& dispatcher, EngineCore& core) {
    bridge::FrameDecoder decoder;
    std::uint8_t buffer[4096];
    auto messageLoopRan = std::chrono::steady_clock::now();
    for (;;) {
        core.followPlugins();
        if (std::chrono::steady_clock::now() - messageLoopRan >= kMessageLoopTurnEvery) {
            // Input waits: the messages posted so far are handled (none waits for more).
            juce::MessageManager::getInstance()->runDispatchLoopUntil(0);
            messageLoopRan = std::chrono::steady_clock::now();
        }
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 20);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return LoopEnd::EndOfInput;
        if (ready == 0) {
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
            messageLoopRan = std::chrono::steady_clock::now();
            continue;
        }
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return LoopEnd::EndOfInput;
        if (decoder.feed(buffer, static_cast<std::size_t>(n)))
            return LoopEnd::Oversized;
        while (auto payload = decoder.next()) {
            std::string code, message, id;
            try {
                auto request = bridge::parseRequest(*payload, code, message, id);
                if (!request) {
                    writeFrame(bridge::makeErrorResponse(id, code, message, true));
                    continue;
                }
                id = request->id;
                currentRequestId = request->id;
                DispatchResult result = dispatcher.dispatch(*request);
                currentRequestId.clear();
                if (result.response.size() > bridge::kMaxFramePayload)
                    result.response = bridge::makeErrorResponse(request->id, errors::kForbidden,
                                                                errors::msg::kResponseTooLarge, true);
                writeFrame(result.response);
                if (result.shutdown)
                    return LoopEnd::Shutdown;
            } catch (const std::bad_alloc&) {
                // Reading the request or writing its answer ran out of memory:
                // the engine answers as well as it can and keeps serving.
                currentRequestId.clear();
                writeFrame(bridge::makeErrorResponse(id, errors::kForbidden, errors::msg::kOutOfMemory, true));
            }
        }
        if (decoder.failed())
            return LoopEnd::Oversized;
    }
}

} // namespace

int main() {
    // A plugin in process that calls exit() never ends the engine with the code of a clean end.
    UnplannedExit::install("engine.main");
    std::signal(SIGPIPE, SIG_IGN);
    // A write beyond a file-size limit (RLIMIT_FSIZE) fails with EFBIG and is
    // answered as any failed write, instead of ending the engine and its
    // unsaved session. Children get the default back (CaptureSubprocess).
    std::signal(SIGXFSZ, SIG_IGN);
    setFramesDescriptor(claimStdoutForFrames());
    routeLibraryMessagesToLog("engine.main");
    // A file that would make libvorbisfile or FFmpeg die is found by a child.
    if (!IsolatedDecodeCheck::enableBesideThisProgram())
        logLine("warning", "no quenlar-audio-check beside the engine: Ogg, MP3, FLAC and other FFmpeg files are refused");

    logLine("info", std::string("quenlar-engine starting, version ") + kEngineVersion);
    recoverFileSetsLeftBehind();
    installTestRenameStop();
    emitEvent("engine.started", json{{"engineVersion", kEngineVersion}, {"protocolVersion", kProtocolVersion}});

    int exitCode = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        JsonLogger jsonLogger;
        juce::Logger::setCurrentLogger(&jsonLogger);

        if (!holdLatencyCriticalActivity("Quenlar realtime audio engine"))
            logLine("warning", "could not assert latency-critical activity; App Nap may throttle the engine");

        {
            PluginHost pluginHost;
            pluginHost.setProgressSink([](const json& progress) { emitEvent("plugins.scanProgress", progress); });
            // The database is read beside the request loop: requests that need the
            // plugin host wait for it, the handshake and everything else do not.
            if (const char* db = std::getenv("QUENLAR_PLUGIN_DB"); db != nullptr && *db != '\0') {
                const std::string path = db;
                pluginHost.loadDbInBackground(path, [&pluginHost, path](DatabaseRead read) {
                    std::string code;
                    std::string message;
                    if (databaseReadRefused(read, path, code, message)) {
                        logLine("warning", "plugin database not loaded: " + message);
                        return;
                    }
                    json list = pluginHost.list();
                    std::size_t count = 0;
                    if (auto it = list.find("plugins"); it != list.end() && it->is_array())
                        count = it->size();
                    logLine("info", "plugin database loaded from " + path + ": " + std::to_string(count) + " plugins");
                });
            }

            EngineCore core(&pluginHost);
            core.renderProgress().setSink([](const json& progress) {
                json data = progress;
                data["requestId"] = currentRequestId;
                emitEvent("render.progress", data);
            });
            {
                JuceAudioService audio(&core);
                core.setOutputPairsListener([&audio](unsigned mask) { audio.setSessionPairs(mask); });

                StopSignal stop;
                std::thread meterThread(meterLoop, std::ref(stop), std::ref(audio), std::ref(core));
                std::thread autosaveThread(autosaveLoop, std::ref(stop), std::ref(core));

                Dispatcher dispatcher(&audio, &core);
                startTestCrashThread();

                switch (mainLoop(dispatcher, core)) {
                case LoopEnd::Shutdown:
                    logLine("info", "Shutdown requested via engine.shutdown.");
                    break;
                case LoopEnd::EndOfInput:
                    logLine("info", "stdin closed; shutting down cleanly.");
                    break;
                case LoopEnd::Oversized:
                    writeFrame(bridge::makeErrorResponse("", errors::kOversizedFrame, errors::msg::kOversized, false));
                    logLine("error", "Oversized frame received; exiting.");
                    exitCode = 2;
                    break;
                }
                stop.stop();
                meterThread.join();
                autosaveThread.join();
                core.setOutputPairsListener({});
            }
        }
        juce::Logger::setCurrentLogger(nullptr);
    }
    UnplannedExit::allowExit();
    return exitCode;
}

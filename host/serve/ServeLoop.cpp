#include "host/serve/ServeLoop.h"

#include "bridge/Envelope.h"
#include "bridge/Frame.h"
#include "bridge/Log.h"
#include "engine/platform/Activity.h"
#include "engine/platform/WindowBehaviour.h"
#include "host/serve/ServeMessages.h"
#include "host/serve/ServeRequests.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstdlib>
#include <semaphore.h>
#include <unistd.h>
#include <utility>

namespace quenlar::host {
namespace {

void logLine(const char* level, const std::string& msg) { bridge::writeLogLine("plugin-host", level, msg); }

// How a round of the loop ended.
enum class Round { Continue, InputClosed, Oversized, Shutdown };

// Answers every complete frame the decoder holds; stops after "plug.shutdown".
Round answerFrames(ServeHost& host, bridge::FrameDecoder& decoder) {
    while (auto payload = decoder.next()) {
        std::string code, message, id;
        auto request = bridge::parseRequest(*payload, code, message, id);
        std::string response;
        bool shutdown = false;
        if (!request) {
            response = bridge::makeErrorResponse(id, code, message, true);
        } else {
            json result = handleServeRequest(host, request->method, request->params, code, message, shutdown);
            response = code.empty() ? bridge::makeOkResponse(request->id, result)
                                    : bridge::makeErrorResponse(request->id, code, message, true);
        }
        writeFrame(host.framesFd, response);
        if (shutdown)
            return Round::Shutdown;
    }
    return Round::Continue;
}

// Hides the dock icon once the last editor window has closed; looked at a few
// times a second on the message thread.
class EditorBookkeeping : public juce::Timer {
public:
    explicit EditorBookkeeping(ServeHost& host) : host_(host) { startTimer(250); }
    ~EditorBookkeeping() override { stopTimer(); }

    void timerCallback() override {
        bool closed = false;
        for (auto& entry : host_.instances)
            closed |= entry.second->editorClosed.exchange(false);
        if (closed && !anyEditorVisible(host_.instances))
            engine::setDockIconVisible(false);
    }

private:
    ServeHost& host_;
};

// Standard input as one more source of JUCE's message loop: the loop sleeps
// in one poll over its own queue, the window system and this descriptor, so an
// idle host takes no CPU and a frame is answered as soon as it arrives.
class InputReader {
public:
    explicit InputReader(ServeHost& host) : host_(host) { startReading(); }
    ~InputReader() { stopReading(); }
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    // Runs the message loop until the input ends, is oversized or asks for shutdown.
    Round serve() {
        juce::MessageManager::getInstance()->runDispatchLoop();
        return outcome_;
    }

private:
    void onReadable() {
        if (busy_ || outcome_ != Round::Continue)
            return;
        // A plugin that runs a message loop of its own inside a request comes
        // back to the loop: the input is no source of it until that request
        // is answered, so the loop sleeps instead of finding it readable on
        // every turn.
        busy_ = true;
        stopReading();
        const Round round = readAndAnswer();
        busy_ = false;
        if (round == Round::Continue) {
            startReading();
            return;
        }
        outcome_ = round;
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    void startReading() {
        if (!std::exchange(reading_, true))
            juce::LinuxEventLoop::registerFdCallback(STDIN_FILENO, [this](int) { onReadable(); });
    }

    void stopReading() {
        if (std::exchange(reading_, false))
            juce::LinuxEventLoop::unregisterFdCallback(STDIN_FILENO);
    }

    Round readAndAnswer() {
        std::uint8_t buffer[4096];
        ssize_t n;
        do
            n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return Round::InputClosed;
        if (decoder_.feed(buffer, static_cast<std::size_t>(n)))
            return Round::Oversized;
        const Round round = answerFrames(host_, decoder_);
        // A header over the limit behind the answered frames ends the stream now.
        return round == Round::Continue && decoder_.failed() ? Round::Oversized : round;
    }

    ServeHost& host_;
    bridge::FrameDecoder decoder_;
    Round outcome_ = Round::Continue;
    bool busy_ = false;
    bool reading_ = false; // the input is a source of the loop
};

sem_t* openWakeSemaphore(const std::string& name) {
    if (name.empty())
        return nullptr;
    sem_t* sem = ::sem_open(name.c_str(), 0);
    if (sem != SEM_FAILED)
        return sem;
    logLine("warn", "sem_open failed for " + name + "; serve pool falls back to polling.");
    return nullptr;
}

} // namespace

int runServe(const std::string& semaphoreName, int framesFd) {
    juce::ScopedJuceInitialiser_GUI juce;
    engine::keepWindowSystemErrorsNonFatal();
    if (!engine::holdLatencyCriticalActivity("Quenlar realtime plugin processing"))
        logLine("warn", messages::kActivityRefused);
    logLine("info", messages::kServing);
    ServePool& pool = servePool();
    pool.setSemaphore(openWakeSemaphore(semaphoreName));
    pool.setWatch(serveWatchEnabled(std::getenv("QUENLAR_PLUGIN_HOST_WATCH")));
    pool.start(serveWorkerCount(std::getenv("QUENLAR_PLUGIN_HOST_THREADS"), usableCpuCount()));

    int exitCode = 0;
    {
        ServeHost host(pool, framesFd);
        EditorBookkeeping editors(host);
        InputReader input(host);
        const Round round = input.serve();
        if (round == Round::InputClosed)
            logLine("info", messages::kStdinClosed);
        if (round == Round::Oversized) {
            logLine("error", messages::kOversizedFrame);
            exitCode = 2;
        }
        for (auto& entry : host.instances)
            pool.unloadInstance(*entry.second);
        host.instances.clear();
    }
    pool.shutdown();
    return exitCode;
}

} // namespace quenlar::host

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
#include <poll.h>
#include <semaphore.h>
#include <unistd.h>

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

// One round: editor bookkeeping, a wait for input, then the frames or the message loop.
Round serveRound(ServeHost& host, bridge::FrameDecoder& decoder) {
    bool closed = false;
    for (auto& entry : host.instances)
        closed |= entry.second->editorClosed.exchange(false);
    if (closed && !anyEditorVisible(host.instances))
        engine::setDockIconVisible(false);

    const bool editors = anyEditorVisible(host.instances);
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, editors ? 1 : 20);
    if (ready < 0 && errno == EINTR)
        return Round::Continue;
    if (ready == 0) {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(editors ? 16 : 10);
        return Round::Continue;
    }
    if (ready < 0)
        return Round::InputClosed;
    std::uint8_t buffer[4096];
    ssize_t n;
    do
        n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return Round::InputClosed;
    if (decoder.feed(buffer, static_cast<std::size_t>(n)))
        return Round::Oversized;
    const Round round = answerFrames(host, decoder);
    // A header over the limit behind the answered frames ends the stream now.
    return round == Round::Continue && decoder.failed() ? Round::Oversized : round;
}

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
        bridge::FrameDecoder decoder;
        Round round = Round::Continue;
        while (round == Round::Continue)
            round = serveRound(host, decoder);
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

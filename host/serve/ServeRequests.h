#pragma once
// The "plug." requests of the plugin host's serve mode: load, prepare, state,
// parameters, editors, unload, shutdown and the crash test. All run on the
// main thread, which is the JUCE message thread.

#include "host/serve/ParamChangeThread.h"
#include "host/serve/PluginCodeHold.h"
#include "host/serve/ServePool.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

namespace quenlar::host {

using json = nlohmann::json;
using Instances = std::map<std::string, std::unique_ptr<ServeState>>;

// What the requests work on: the loaded instances, the plugin formats, what
// keeps offline plugins' code loaded, the serve pool, and the descriptor
// response frames go to.
struct ServeHost {
    ServeHost(ServePool& pool, int framesFd);

    Instances instances;
    juce::AudioPluginFormatManager formats;
    // Declared after the formats, so it lets its instances go before they end.
    PluginCodeHold codeHold;
    ServePool& pool;
    int framesFd;
    // Where the main thread makes its parameter changes (see ParamChangeThread).
    ParamChangeThread paramChanges;
};

// Handles one request. Returns the result, or sets `code` and `message`;
// "plug.shutdown" also sets `shutdown`. "plug.testCrash" does not return.
json handleServeRequest(ServeHost& host, const std::string& method, const json& params, std::string& code,
                        std::string& message, bool& shutdown);

// Whether any instance's editor window exists and is visible.
bool anyEditorVisible(const Instances& instances);

// Encodes one frame and writes it to the response descriptor (EINTR retried;
// a closed pipe fails silently).
void writeFrame(int fd, const std::string& payload);

// The JUCE description that a request's description object holds (the
// plugin database's keys; identifier and category are not read).
juce::PluginDescription descriptionFromJson(const json& description);

} // namespace quenlar::host

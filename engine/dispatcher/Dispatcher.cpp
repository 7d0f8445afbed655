#include "engine/dispatcher/Dispatcher.h"

#include "bridge/ErrorCodes.h"
#include "engine/analysis/AnalysisCommands.h"
#include "engine/dispatcher/NotAvailable.h"
#include "engine/edit/EditCommands.h"
#include "engine/edit/HistoryCommands.h"
#include "engine/freeze/FreezeCommands.h"
#include "engine/midi/MidiCommands.h"
#include "engine/midi/MidiDeviceCommands.h"
#include "engine/plugins/PluginCommands.h"
#include "engine/offline/RenderCommands.h"
#include "engine/project/FileCommands.h"
#include "engine/rhythm/RhythmCommands.h"
#include "engine/session/SessionCommands.h"
#include "engine/transport/TransportCommands.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <set>

namespace quenlar::engine {
namespace {

using bridge::makeErrorResponse;
using bridge::makeOkResponse;

// The command families: each table's rows are routed as prefix + name to the
// engine, which runs the row in its frame, and give the batch its batchable
// methods and the created-id keys its aliases bind to.
struct CommandFamily {
    const char* prefix;
    CommandTable (*table)();
    // A device family answers a name its table lacks with a refusal of its
    // own: this text, the name and a period (code QNL-BRIDGE-0003).
    const char* unknownNamePrefix = nullptr;
};

const CommandFamily kCommandFamilies[] = {
    {"session.", editCommands},
    {"session.", midiCommands},
    {"session.", rhythmCommands},
    {"session.", freezeCommands},
    {"session.", sessionCommands},
    {"transport.", transportCommands},
    {"render.", renderCommands},
    {"analysis.", analysisCommands},
    {"edit.", historyCommands},
    {"session.", fileCommands},
    {"midiin.", midiInCommands, errors::msg::kUnknownMidiInMethodPrefix},
    {"midiout.", midiOutCommands, errors::msg::kUnknownMidiOutMethodPrefix},
    {"plugins.", pluginCommands},
};

const char* const kEngineFamilies[] = {"session.", "midiout.", "transport.", "render.",
                                       "edit.", "plugins.", "analysis.", "midiin."};

bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string unknownMethod(const std::string& method) {
    return std::string(errors::msg::kUnknownMethodPrefix) + method + ".";
}

// A result that names a failure, or the operation's value as a success response.
DispatchResult finish(const bridge::Request& request, const json& result, const std::string& code,
                      const std::string& message) {
    if (!code.empty())
        return {makeErrorResponse(request.id, code, message, true), false};
    return {makeOkResponse(request.id, result), false};
}

} // namespace

Dispatcher::Dispatcher(IAudioService* audio, IEngineService* engine) : audio_(audio), engine_(engine) {}

const std::map<std::string, Dispatcher::AudioOp>& Dispatcher::audioRoutes() {
    static const std::map<std::string, AudioOp> routes = {
        {"audio.getDevices", [](IAudioService& a, const json&, std::string&, std::string&) { return a.getDevices(); }},
        {"audio.getState", [](IAudioService& a, const json&, std::string&, std::string&) { return a.getState(); }},
        {"audio.configure", [](IAudioService& a, const json& p, std::string& c, std::string& m) { return a.configure(p, c, m); }},
        {"audio.start", [](IAudioService& a, const json&, std::string& c, std::string& m) { return a.start(c, m); }},
        {"audio.stop", [](IAudioService& a, const json&, std::string&, std::string&) { return a.stop(); }},
        {"audio.setTestTone", [](IAudioService& a, const json& p, std::string& c, std::string& m) { return a.setTestTone(p, c, m); }},
        {"audio.setInputMonitor", [](IAudioService& a, const json& p, std::string& c, std::string& m) { return a.setInputMonitor(p, c, m); }},
        {"audio.testPump",
         [](IAudioService& a, const json& p, std::string& c, std::string& m) -> json {
             const char* mode = std::getenv("QUENLAR_TEST_MODE");
             if (mode == nullptr || std::strcmp(mode, "1") != 0) {
                 c = errors::kDeviceInvalid;
                 m = errors::msg::kTestPumpNeedsTestMode;
                 return nullptr;
             }
             return a.testPump(p, c, m);
         }},
    };
    return routes;
}

const std::map<std::string, Dispatcher::EngineOp>& Dispatcher::engineRoutes() {
    using S = std::string;
    // Operations without error strings ignore c and m.
#define QNL_PLAIN(expr) [](Dispatcher& d, const json& p, S& c, S& m) -> json { (void)p; (void)c; (void)m; return d.engine_->expr; }
    static const std::map<std::string, EngineOp> routes = [] {
        std::map<std::string, EngineOp> r = {
            {"session.applyBatch",
             [](Dispatcher& d, const json& p, S& c, S& m) { return d.handleApplyBatch(p, c, m); }},
        };
        for (const CommandFamily& family : kCommandFamilies)
            for (const CommandRow& row : family.table())
                r.emplace(family.prefix + S(row.name),
                          [method = family.prefix + S(row.name), row = &row](Dispatcher& d, const json& p, S& c, S& m) {
                              if (row->run == nullptr)
                                  return notAvailable(method, c, m);
                              return d.engine_->runRow(*row, p, c, m);
                          });
        return r;
    }();
#undef QNL_PLAIN
    return routes;
}

std::vector<std::string> Dispatcher::routedMethods() {
    std::vector<std::string> names = {"engine.hello", "engine.ping", "engine.echo", "engine.shutdown"};
    for (const auto& [name, op] : audioRoutes())
        names.push_back(name);
    for (const auto& [name, op] : engineRoutes())
        names.push_back(name);
    return names;
}

DispatchResult Dispatcher::dispatch(const bridge::Request& request) {
    const std::string& method = request.method;
    try {
        if (method == "engine.hello")
            return handleHello(request);
        if (!helloDone_)
            return {makeErrorResponse(request.id, errors::kHelloFirst,
                                      std::string(errors::msg::kHelloMustComplete) + method + ".", true),
                    false};
        if (method == "engine.ping")
            return handlePing(request);
        if (method == "engine.echo")
            return handleEcho(request);
        if (method == "engine.shutdown")
            return handleShutdown(request);
        if (startsWith(method, "audio."))
            return handleAudio(request);
        for (const char* family : kEngineFamilies)
            if (startsWith(method, family))
                return handleEngine(request);
        return {makeErrorResponse(request.id, errors::kUnknownMethod, unknownMethod(method), true), false};
    } catch (const NotAvailable& e) {
        return {makeErrorResponse(request.id, errors::kUnknownMethod, e.what(), true), false};
    } catch (const std::bad_alloc&) {
        return {makeErrorResponse(request.id, errors::kForbidden, errors::msg::kOutOfMemory, true), false};
    } catch (const std::exception& e) {
        // An operation that throws (typically on a parameter of an unexpected type) is answered
        // as a malformed request; the engine keeps serving.
        return {makeErrorResponse(request.id, errors::kBadParams, method + " failed: " + e.what(), true), false};
    } catch (...) {
        return {makeErrorResponse(request.id, errors::kBadParams, method + " failed.", true), false};
    }
}

DispatchResult Dispatcher::handleHello(const bridge::Request& request) {
    auto versions = request.params.find("protocolVersions");
    if (versions == request.params.end() || !versions->is_array())
        return {makeErrorResponse(request.id, errors::kBadParams, errors::msg::kHelloRequires, true), false};
    bool common = false;
    for (const auto& v : *versions)
        if (v.is_number_unsigned() && v.get<std::uint64_t>() == static_cast<std::uint64_t>(kProtocolVersion))
            common = true;
    if (!common)
        return {makeErrorResponse(request.id, errors::kVersion, errors::msg::kNoCommonVersion, false), false};
    helloDone_ = true;
    json result = {{"capabilities", json::array()},
                   {"engineName", "quenlar-engine"},
                   {"engineVersion", kEngineVersion},
                   {"protocolVersion", kProtocolVersion}};
    return {makeOkResponse(request.id, result), false};
}

DispatchResult Dispatcher::handlePing(const bridge::Request& request) {
    auto nonce = request.params.find("nonce");
    if (nonce == request.params.end() || !nonce->is_string())
        return {makeErrorResponse(request.id, errors::kBadParams, errors::msg::kPingRequires, true), false};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    json result = {{"engineTimeMs", static_cast<std::int64_t>(ns / 1'000'000)}, {"nonce", *nonce}};
    return {makeOkResponse(request.id, result), false};
}

DispatchResult Dispatcher::handleEcho(const bridge::Request& request) {
    return {makeOkResponse(request.id, json{{"payload", request.params}}), false};
}

DispatchResult Dispatcher::handleShutdown(const bridge::Request& request) {
    return {makeOkResponse(request.id, json{{"willExit", true}}), true};
}

DispatchResult Dispatcher::handleAudio(const bridge::Request& request) {
    const auto& routes = audioRoutes();
    auto it = routes.find(request.method);
    if (it == routes.end())
        return {makeErrorResponse(request.id, errors::kUnknownMethod, unknownMethod(request.method), true), false};
    std::string code, message;
    json result = it->second(*audio_, request.params, code, message);
    return finish(request, result, code, message);
}

DispatchResult Dispatcher::handleEngine(const bridge::Request& request) {
    std::string code, message;
    json result = dispatchEngineCommand(request, code, message);
    return finish(request, result, code, message);
}

json Dispatcher::dispatchEngineCommand(const bridge::Request& request, std::string& code, std::string& message) {
    const std::string& method = request.method;
    const auto& routes = engineRoutes();
    if (auto it = routes.find(method); it != routes.end())
        return it->second(*this, request.params, code, message);
    for (const CommandFamily& family : kCommandFamilies)
        if (family.unknownNamePrefix != nullptr && startsWith(method, family.prefix)) {
            code = errors::kVersion;
            message = family.unknownNamePrefix + method.substr(std::strlen(family.prefix)) + ".";
            return nullptr;
        }
    code = errors::kUnknownMethod;
    message = unknownMethod(method);
    return nullptr;
}

namespace {

// The methods a batch may run and the created-id keys of those that bind an
// alias, built once from the family tables.
const std::set<std::string>& batchableMethods() {
    static const std::set<std::string> methods = [] {
        std::set<std::string> m;
        for (const CommandFamily& family : kCommandFamilies)
            for (const CommandRow& row : family.table())
                if (row.batchable)
                    m.insert(family.prefix + std::string(row.name));
        return m;
    }();
    return methods;
}

const std::map<std::string, std::string>& createdIdKeys() {
    static const std::map<std::string, std::string> keys = [] {
        std::map<std::string, std::string> k;
        for (const CommandFamily& family : kCommandFamilies)
            for (const CommandRow& row : family.table())
                if (row.createdIdKey != nullptr)
                    k.emplace(family.prefix + std::string(row.name), row.createdIdKey);
        return k;
    }();
    return keys;
}

// The first string value (depth-first; object members in ascending key order)
// that is a declared alias without a binding; empty when there is none.
std::string findUnboundAlias(const json& value, const std::set<std::string>& declared,
                             const std::map<std::string, std::string>& bound) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        return declared.contains(s) && !bound.contains(s) ? s : std::string();
    }
    if (value.is_object() || value.is_array())
        for (const json& element : value)
            if (std::string found = findUnboundAlias(element, declared, bound); !found.empty())
                return found;
    return {};
}

// Replaces every string value equal to a bound alias by its id; keys stay.
void substituteAliases(json& value, const std::map<std::string, std::string>& bound) {
    if (value.is_string()) {
        if (const auto it = bound.find(value.get_ref<const std::string&>()); it != bound.end())
            value = it->second;
        return;
    }
    if (value.is_object() || value.is_array())
        for (json& element : value)
            substituteAliases(element, bound);
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

} // namespace

json Dispatcher::handleApplyBatch(const json& params, std::string& code, std::string& message) {
    namespace msg = errors::msg;
    auto fail = [&](const std::string& errorCode, std::string text) {
        code = errorCode;
        message = std::move(text);
        return json::object();
    };

    const auto ops = params.find("ops");
    if (ops == params.end() || !ops->is_array() || ops->empty())
        return fail(errors::kBadParams, msg::kBatchRequiresOps);

    // Every check before anything changes.
    std::set<std::string> declared;
    for (std::size_t i = 0; i < ops->size(); ++i) {
        const json& op = (*ops)[i];
        const std::string index = msg::kBatchOpPrefix + std::to_string(i);
        if (!op.is_object() || !op.contains("method") || !op["method"].is_string())
            return fail(errors::kBadParams, index + msg::kBatchOpShape);
        const std::string& method = op["method"].get_ref<const std::string&>();
        if (!batchableMethods().contains(method))
            return fail(errors::kBadParams, index + msg::kBatchNotBatchable + method + ".");
        if (const auto as = op.find("as"); as != op.end()) {
            if (!as->is_string() || as->get_ref<const std::string&>().empty())
                return fail(errors::kBadParams, index + msg::kBatchAliasNotString);
            if (!createdIdKeys().contains(method))
                return fail(errors::kBadParams, index + " (" + method + msg::kBatchCreatesNothing);
            const std::string& alias = as->get_ref<const std::string&>();
            if (!declared.insert(alias).second)
                return fail(errors::kBadParams, index + ": 'as' " + quoted(alias) + msg::kBatchAliasTwice);
        }
    }

    // A label or flag of the wrong type takes its default.
    std::string label = "Apply AI changes";
    if (const auto it = params.find("label"); it != params.end() && it->is_string())
        label = it->get<std::string>();
    bool transient = false;
    if (const auto it = params.find("transient"); it != params.end() && it->is_boolean())
        transient = it->get<bool>();

    engine_->beginBatch(label, transient);
    // From here every failure rolls the batch back: an open batch would stop
    // all publication and history for good.
    auto rollBack = [&](const std::string& errorCode, std::string text) {
        engine_->rollbackBatch();
        return fail(errorCode, std::move(text));
    };

    std::map<std::string, std::string> bound;
    for (std::size_t i = 0; i < ops->size(); ++i) {
        const json& op = (*ops)[i];
        const std::string& method = op["method"].get_ref<const std::string&>();
        const std::string prefix = msg::kBatchOpPrefix + std::to_string(i) + " (" + method;

        bridge::Request request;
        request.id = "batch";
        request.method = method;
        const auto opParams = op.find("params");
        request.params = opParams != op.end() ? *opParams : json::object();
        if (!declared.empty()) {
            if (const std::string alias = findUnboundAlias(request.params, declared, bound); !alias.empty())
                return rollBack(errors::kBadParams,
                                prefix + ") names " + quoted(alias) + msg::kBatchAliasBeforeCreate);
            substituteAliases(request.params, bound);
        }

        std::string opCode;
        std::string opMessage;
        json result;
        try {
            result = dispatchEngineCommand(request, opCode, opMessage);
        } catch (const NotAvailable& e) {
            opCode = errors::kUnknownMethod;
            opMessage = e.what();
        } catch (const std::bad_alloc&) {
            opCode = errors::kForbidden;
            opMessage = errors::msg::kOutOfMemory;
        } catch (const std::exception& e) {
            opCode = errors::kBadParams;
            opMessage = e.what();
        } catch (...) {
            opCode = errors::kBadParams;
            opMessage = "unexpected failure.";
        }
        if (!opCode.empty())
            return rollBack(opCode, prefix + msg::kBatchOpFailed + opMessage);

        if (const auto as = op.find("as"); as != op.end()) {
            const std::string& member = createdIdKeys().at(method);
            const auto id = result.is_object() ? result.find(member) : result.end();
            if (!result.is_object() || id == result.end() || !id->is_string())
                return rollBack(errors::kBadParams, prefix + msg::kBatchReturnedNo + member + msg::kBatchToBindAs);
            bound[as->get<std::string>()] = id->get<std::string>();
        }
    }

    json state = engine_->endBatch();
    state["batch"] = ops->size();
    json boundJson = json::object();
    for (const auto& [alias, id] : bound)
        boundJson[alias] = id;
    state["bound"] = std::move(boundJson);
    return state;
}

} // namespace quenlar::engine

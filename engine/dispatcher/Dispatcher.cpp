#include "engine/dispatcher/Dispatcher.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Frame.h"
#include "bridge/JsonText.h"
#include "bridge/Params.h"
#include "engine/dispatcher/CommandFamilies.h"
#include "engine/dispatcher/DispatcherMessages.h"
#include "engine/juce_audio_service/AudioCommands.h"
#include "engine/juce_audio_service/JuceAudioService.h"

#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <set>

namespace quenlar::engine {
namespace {

using bridge::makeErrorResponse;
using bridge::makeOkResponse;
using bridge::makeOkResponseText;
namespace msg = dispatcher_msg;

bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

constexpr const char* kApplyBatch = "session.applyBatch";

std::string unknownMethod(const std::string& method) {
    return std::string(msg::kUnknownMethodPrefix) + method + ".";
}

// Whether a session family takes methods of that prefix.
bool sessionFamilyMethod(const std::string& method) {
    for (const CommandFamily& family : commandFamilies())
        if (startsWith(method, family.prefix))
            return true;
    return false;
}

// Adds the rows of a service's table as prefix + name, each run on the service
// that `service` picks out of the dispatcher.
template <class Service, class Pick>
void addServiceRows(std::map<std::string, std::function<bool(Dispatcher&, ServiceCall&)>>& routes,
                    const char* prefix, ServiceTable<Service> table, Pick service) {
    for (const ServiceRow<Service>& row : table)
        routes.emplace(prefix + std::string(row.name),
                       [run = row.run, service](Dispatcher& d, ServiceCall& call) { return run(service(d), call); });
}

// The methods that may change the session (a batch among them), built once
// from the family tables.
const std::set<std::string>& sessionChangingMethods() {
    static const std::set<std::string> methods = [] {
        std::set<std::string> m = {kApplyBatch};
        for (const CommandFamily& family : commandFamilies())
            for (const CommandRow& row : family.table())
                if (mayChangeSession(row))
                    m.insert(family.prefix + std::string(row.name));
        return m;
    }();
    return methods;
}

// Every family row by its method name, built once from the family tables.
const std::map<std::string, const CommandRow*>& familyRows() {
    static const std::map<std::string, const CommandRow*> rows = [] {
        std::map<std::string, const CommandRow*> r;
        for (const CommandFamily& family : commandFamilies())
            for (const CommandRow& row : family.table())
                r.emplace(family.prefix + std::string(row.name), &row);
        return r;
    }();
    return rows;
}

// Holds a request's change open on the engine until its answer is known: kept
// unless rolled back, also when the answer throws on its way.
class ChangeGuard {
public:
    explicit ChangeGuard(IEngineService* engine) : batches_(engine != nullptr ? &engine->batches() : nullptr) {
        if (batches_ != nullptr)
            batches_->openGuard();
    }
    ~ChangeGuard() {
        if (batches_ != nullptr)
            batches_->keepGuard();
    }
    ChangeGuard(const ChangeGuard&) = delete;
    ChangeGuard& operator=(const ChangeGuard&) = delete;

    void rollBack() {
        if (batches_ != nullptr)
            batches_->rollbackGuard();
        batches_ = nullptr;
    }

private:
    IBatchService* batches_;
};

} // namespace

Dispatcher::Dispatcher(JuceAudioService* audio, IEngineService* engine) : audio_(audio), engine_(engine) {}

const std::map<std::string, Dispatcher::ServiceOp>& Dispatcher::serviceRoutes() {
    static const std::map<std::string, ServiceOp> routes = [] {
        std::map<std::string, ServiceOp> r;
        addServiceRows(r, "engine.", engineMethods(), [](Dispatcher& d) -> ControlPlane& { return d.control_; });
        addServiceRows(r, "audio.", audioCommands(), [](Dispatcher& d) -> JuceAudioService& { return *d.audio_; });
        return r;
    }();
    return routes;
}

const std::map<std::string, Dispatcher::EngineOp>& Dispatcher::engineRoutes() {
    using S = std::string;
    static const std::map<std::string, EngineOp> routes = [] {
        // A request's batch answers as text (dispatchSessionMethod); a direct
        // caller gets the same result as a value.
        std::map<std::string, EngineOp> r = {
            {kApplyBatch,
             [](Dispatcher& d, const json& p, S& c, S& m) {
                 std::string text = d.handleApplyBatch(p, c, m);
                 return c.empty() ? json::parse(text) : json::object();
             }},
        };
        for (const CommandFamily& family : commandFamilies())
            for (const CommandRow& row : family.table())
                r.emplace(family.prefix + S(row.name), [row = &row](Dispatcher& d, const json& p, S& c, S& m) {
                    return d.engine_->runRow(*row, p, c, m);
                });
        return r;
    }();
    return routes;
}

std::vector<std::string> Dispatcher::routedMethods() {
    std::vector<std::string> names;
    for (const auto& [name, op] : serviceRoutes())
        names.push_back(name);
    for (const auto& [name, op] : engineRoutes())
        names.push_back(name);
    return names;
}

DispatchResult Dispatcher::dispatch(const bridge::Request& request) {
    const std::string& method = request.method;
    try {
        if (!control_.helloDone && method != "engine.hello")
            return {makeErrorResponse(request.id, errors::kHelloFirst,
                                      std::string(msg::kHelloMustComplete) + method + ".", true),
                    false};
        const auto& services = serviceRoutes();
        if (const auto it = services.find(method); it != services.end()) {
            ServiceCall call(request.params);
            if (!it->second(*this, call))
                return {makeErrorResponse(request.id, call.code, call.message, call.recoverable), false};
            return {makeOkResponse(request.id, call.reply), call.shutdown};
        }
        if (!sessionFamilyMethod(method))
            return {makeErrorResponse(request.id, errors::kUnknownMethod, unknownMethod(method), true), false};
        // A take records the inputs the device reports when it starts: they are
        // brought up to date first, outside the core's lock (the device may restart).
        if (method == "transport.record" && audio_ != nullptr)
            audio_->refreshActiveInputs();
        return {dispatchSessionMethod(request), false};
    } catch (const std::bad_alloc&) {
        return {makeErrorResponse(request.id, errors::kForbidden, errors::msg::kOutOfMemory, true), false};
    } catch (const std::exception& e) {
        // An operation that throws (typically on a parameter of an unexpected type) is answered
        // as a malformed request; the engine keeps serving.
        return {makeErrorResponse(request.id, errors::kBadParams, method + msg::kFailedPrefix + e.what(), true),
                false};
    } catch (...) {
        return {makeErrorResponse(request.id, errors::kBadParams, method + msg::kFailed, true), false};
    }
}

std::string Dispatcher::dispatchSessionMethod(const bridge::Request& request) {
    const bool mayChange = sessionChangingMethods().contains(request.method);
    ChangeGuard guard(mayChange ? engine_ : nullptr);
    std::string code, message;
    std::string response;
    // A command that throws has changed nothing (commands check and compute
    // before they change); the dispatcher answers the throw.
    const auto& rows = familyRows();
    const auto row = rows.find(request.method);
    if (row != rows.end() || request.method == kApplyBatch) {
        // A row or a batch answers as text: a session state is written from
        // the records' kept texts, never built as a value.
        try {
            std::string text = row != rows.end()
                                   ? engine_->runRowText(*row->second, request.params, code, message)
                                   : handleApplyBatch(request.params, code, message);
            if (!code.empty())
                return makeErrorResponse(request.id, code, message, true);
            response = makeOkResponseText(request.id, text);
        } catch (const std::bad_alloc&) {
            // The change may have applied but its answer cannot be made: it does not stay.
            guard.rollBack();
            return makeErrorResponse(request.id, errors::kForbidden, errors::msg::kOutOfMemory, true);
        }
    } else {
        json result = dispatchEngineCommand(request, code, message);
        if (!code.empty())
            return makeErrorResponse(request.id, code, message, true);
        try {
            response = makeOkResponse(request.id, result);
            bridge::releaseTree(result); // a whole session state goes faster this way
        } catch (const std::bad_alloc&) {
            // The change applied but its answer cannot be made: it does not stay.
            guard.rollBack();
            return makeErrorResponse(request.id, errors::kForbidden, errors::msg::kOutOfMemory, true);
        }
    }
    // An answer no frame can carry is a refusal, and a refused change does not stay.
    if (response.size() > bridge::kMaxFramePayload) {
        guard.rollBack();
        return makeErrorResponse(request.id, errors::kForbidden, errors::msg::kResponseTooLarge, true);
    }
    return response;
}

json Dispatcher::dispatchEngineCommand(const bridge::Request& request, std::string& code, std::string& message) {
    const std::string& method = request.method;
    const auto& routes = engineRoutes();
    if (auto it = routes.find(method); it != routes.end())
        return it->second(*this, request.params, code, message);
    for (const CommandFamily& family : commandFamilies())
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
        for (const CommandFamily& family : commandFamilies())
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
        for (const CommandFamily& family : commandFamilies())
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

// Checks every operation of a batch before any runs: its shape, that its
// method is batchable, and its alias, which goes into `declared`. The refusal's
// text, or empty when every operation passes.
std::string checkBatchOps(const json& ops, std::set<std::string>& declared) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const json& op = ops[i];
        const std::string index = msg::kBatchOpPrefix + std::to_string(i);
        if (!op.is_object() || !op.contains("method") || !op["method"].is_string())
            return index + msg::kBatchOpShape;
        const std::string& method = op["method"].get_ref<const std::string&>();
        if (!batchableMethods().contains(method))
            return index + msg::kBatchNotBatchable + method + ".";
        if (const auto as = op.find("as"); as != op.end()) {
            if (!as->is_string() || as->get_ref<const std::string&>().empty())
                return index + msg::kBatchAliasNotString;
            if (!createdIdKeys().contains(method))
                return index + " (" + method + msg::kBatchCreatesNothing;
            const std::string& alias = as->get_ref<const std::string&>();
            if (!declared.insert(alias).second)
                return index + msg::kBatchAs + quoted(alias) + msg::kBatchAliasTwice;
        }
    }
    return {};
}

// Runs one operation of a batch; a throw becomes its refusal.
json runBatchOp(Dispatcher& dispatcher, const bridge::Request& request, std::string& code, std::string& message) {
    try {
        return dispatcher.dispatchEngineCommand(request, code, message);
    } catch (const std::bad_alloc&) {
        code = errors::kForbidden;
        message = errors::msg::kOutOfMemory;
    } catch (const std::exception& e) {
        code = errors::kBadParams;
        message = e.what();
    } catch (...) {
        code = errors::kBadParams;
        message = msg::kUnexpectedFailure;
    }
    return nullptr;
}

} // namespace

std::string Dispatcher::handleApplyBatch(const json& params, std::string& code, std::string& message) {
    auto fail = [&](const std::string& errorCode, std::string text) {
        code = errorCode;
        message = std::move(text);
        return std::string();
    };

    const bridge::Params batch(params);
    const json* ops = batch.array("ops");
    if (ops == nullptr || ops->empty())
        return fail(errors::kBadParams, msg::kBatchRequiresOps);

    // Every check before anything changes.
    std::set<std::string> declared;
    if (std::string refusal = checkBatchOps(*ops, declared); !refusal.empty())
        return fail(errors::kBadParams, std::move(refusal));

    // A label or flag of the wrong type takes its default.
    const json* labelText = batch.string("label");
    const std::string label = labelText != nullptr ? labelText->get<std::string>() : msg::kBatchDefaultLabel;
    const json* transientFlag = batch.boolean("transient");
    const bool transient = transientFlag != nullptr && transientFlag->get<bool>();

    IBatchService& batches = engine_->batches();
    batches.beginBatch(label, transient);
    // From here every failure rolls the batch back: an open batch would stop
    // all publication and history for good.
    auto rollBack = [&](const std::string& errorCode, std::string text) {
        batches.rollbackBatch();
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
                                prefix + msg::kBatchNames + quoted(alias) + msg::kBatchAliasBeforeCreate);
            substituteAliases(request.params, bound);
        }

        std::string opCode;
        std::string opMessage;
        const json result = runBatchOp(*this, request, opCode, opMessage);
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

    json reply = json::object();
    reply["batch"] = ops->size();
    json boundJson = json::object();
    for (const auto& [alias, id] : bound)
        boundJson[alias] = id;
    reply["bound"] = std::move(boundJson);
    return batches.endBatch(reply);
}

} // namespace quenlar::engine

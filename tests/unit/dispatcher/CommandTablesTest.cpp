// The family tables and the dispatcher's routing agree: every row (of the
// session families and of the "engine." and "audio." services) is routed
// exactly once, every routed method but the batch has exactly one row, the
// batch accepts exactly the rows marked batchable, and the protocol reference
// (docs/protocol.md) has a row for every routed method.

#include "engine/dispatcher/CommandFamilies.h"
#include "engine/dispatcher/Dispatcher.h"
#include "engine/dispatcher/DispatcherMessages.h"
#include "engine/dispatcher/EngineMethods.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/juce_audio_service/AudioCommands.h"
#include "engine/juce_audio_service/AudioMessages.h"
#include "engine/juce_audio_service/JuceAudioService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace quenlar::engine {
namespace {

// Every row's method, with the number of rows that name it.
std::map<std::string, int> rowCounts() {
    std::map<std::string, int> rows;
    for (const CommandFamily& family : commandFamilies())
        for (const CommandRow& row : family.table())
            ++rows[family.prefix + std::string(row.name)];
    for (const auto& row : engineMethods())
        ++rows["engine." + std::string(row.name)];
    for (const auto& row : audioCommands())
        ++rows["audio." + std::string(row.name)];
    return rows;
}

// Methods routed to an operation of their own instead of a family row: the
// batch, which the dispatcher runs itself.
const std::set<std::string>& ownRoutes() {
    static const std::set<std::string> methods = {"session.applyBatch"};
    return methods;
}

bool routedWithoutRow(const std::string& method) { return ownRoutes().contains(method); }

TEST(CommandTablesTest, EveryRowIsRoutedOnceAndNoNameHasTwoRows) {
    const std::vector<std::string> routed = Dispatcher::routedMethods();
    for (const auto& [method, count] : rowCounts()) {
        EXPECT_EQ(count, 1) << method << " has more than one row";
        EXPECT_EQ(std::count(routed.begin(), routed.end(), method), 1) << method << " is not routed once";
        EXPECT_FALSE(routedWithoutRow(method)) << method << " has a row and a route of its own";
    }
}

TEST(CommandTablesTest, EveryRoutedMethodHasOneRow) {
    const std::map<std::string, int> rows = rowCounts();
    for (const std::string& method : Dispatcher::routedMethods())
        if (!routedWithoutRow(method))
            EXPECT_TRUE(rows.contains(method)) << method << " is routed without a row";
}

// A method that left ownRoutes() for a row must leave the list too, or the list
// would excuse a method that is no longer routed at all.
// The protocol reference names every routed method at the head of a table row,
// so it cannot fall behind the tables.
TEST(CommandTablesTest, EveryRoutedMethodIsInTheProtocolReference) {
    std::ifstream file(std::string(QUENLAR_SOURCE_ROOT) + "/docs/protocol.md");
    ASSERT_TRUE(file.is_open()) << "docs/protocol.md not found";
    std::stringstream text;
    text << file.rdbuf();
    const std::string reference = text.str();
    const std::vector<std::string> routed = Dispatcher::routedMethods();
    ASSERT_GT(routed.size(), 100u);
    for (const std::string& method : routed)
        EXPECT_NE(reference.find("\n| \"" + method + "\""), std::string::npos)
            << method << " has no row in docs/protocol.md";
}

TEST(CommandTablesTest, EveryOwnRouteIsRouted) {
    const std::vector<std::string> routed = Dispatcher::routedMethods();
    for (const std::string& method : ownRoutes())
        EXPECT_EQ(std::count(routed.begin(), routed.end(), method), 1) << method << " is listed but not routed";
}

TEST(CommandTablesTest, RowsAreConsistent) {
    for (const auto& row : engineMethods())
        EXPECT_NE(row.run, nullptr) << row.name;
    for (const auto& row : audioCommands())
        EXPECT_NE(row.run, nullptr) << row.name;
    for (const CommandFamily& family : commandFamilies())
        for (const CommandRow& row : family.table()) {
            EXPECT_NE(row.run, nullptr) << row.name;
            // An alias is bound inside a batch only, and only to a command that creates something.
            if (row.createdIdKey != nullptr) {
                EXPECT_TRUE(row.batchable) << row.name;
                EXPECT_EQ(row.epilogue, Epilogue::edit) << row.name;
            }
            // A command that answers with its own object changes nothing, so a batch has no use for it.
            if (row.epilogue == Epilogue::ownReply)
                EXPECT_FALSE(row.batchable) << row.name;
            // A built edit records its undo entry under the label of its row.
            if (row.run != nullptr && row.epilogue == Epilogue::edit)
                EXPECT_NE(row.undoLabel, nullptr) << row.name;
            // Outside the edit frame nothing records an entry for the row, and a
            // batch, which runs rows between its own begin and end, takes none.
            if (row.frame != Frame::edit) {
                EXPECT_EQ(row.undoLabel, nullptr) << row.name;
                EXPECT_FALSE(row.transientApplies) << row.name;
                EXPECT_FALSE(row.batchable) << row.name;
                EXPECT_EQ(row.createdIdKey, nullptr) << row.name;
            }
        }
}

// Through the dispatcher: a batchable row is accepted by a batch and a row
// that is not is refused before anything runs.
TEST(CommandTablesTest, RowsDriveRoutingAndBatches) {
    EngineCore core(nullptr);
    Dispatcher dispatcher(nullptr, &core);
    auto run = [&](const std::string& method, const json& params, std::string& code, std::string& message) {
        bridge::Request request;
        request.id = "r";
        request.method = method;
        request.params = params;
        return dispatcher.dispatchEngineCommand(request, code, message);
    };
    for (const CommandFamily& family : commandFamilies())
        for (const CommandRow& row : family.table()) {
            const std::string method = family.prefix + std::string(row.name);
            std::string code, message;
            run("session.applyBatch", {{"ops", json::array({{{"method", method}}})}}, code, message);
            if (row.batchable)
                EXPECT_EQ(message.find("is not a batchable mutation"), std::string::npos) << method;
            else
                EXPECT_EQ(message, "applyBatch op 0 is not a batchable mutation: " + method + ".");
        }
}

// The "engine." and "audio." rows answer through dispatch() as envelopes, in
// order on one dispatcher: nothing but engine.hello before the handshake, a
// version refusal the client cannot recover from, a malformed hello that it
// can, and the shutdown flag for engine.shutdown only.
TEST(CommandTablesTest, ServiceRowsAnswerThroughDispatch) {
    juce::ScopedJuceInitialiser_GUI juceInit;
    EngineCore core(nullptr);
    JuceAudioService audio(&core);
    Dispatcher dispatcher(&audio, &core);
    namespace msg = dispatcher_msg;
    const std::string before = msg::kHelloMustComplete;
    const std::string unknown = msg::kUnknownMethodPrefix;
    // A version as parsed from a request: a JSON unsigned integer.
    const auto wireVersion = static_cast<unsigned>(kProtocolVersion);
    struct Step {
        const char* method;
        json params;
        json result;         // null: a refusal is expected
        std::string code;    // the refusal's
        std::string message;
        bool recoverable = true;
        bool shutdown = false;
    };
    const Step steps[] = {
        {"engine.ping", {{"nonce", "n"}}, nullptr, "QNL-BRIDGE-0006", before + "engine.ping."},
        {"audio.getState", json::object(), nullptr, "QNL-BRIDGE-0006", before + "audio.getState."},
        {"engine.hello", {{"protocolVersions", json::array({wireVersion + 1})}}, nullptr, "QNL-BRIDGE-0003",
         msg::kNoCommonVersion, false},
        {"engine.hello", {{"protocolVersions", "1"}}, nullptr, "QNL-BRIDGE-0004", msg::kHelloRequires},
        {"engine.echo", json::object(), nullptr, "QNL-BRIDGE-0006", before + "engine.echo."},
        {"engine.hello",
         {{"protocolVersions", json::array({wireVersion})}},
         {{"capabilities", json::array()},
          {"engineName", "quenlar-engine"},
          {"engineVersion", kEngineVersion},
          {"protocolVersion", kProtocolVersion}}},
        {"engine.ping", json::object(), nullptr, "QNL-BRIDGE-0004", msg::kPingRequires},
        {"engine.echo", {{"b", {1, 2}}, {"a", "x"}}, {{"payload", {{"a", "x"}, {"b", {1, 2}}}}}},
        {"audio.setInputMonitor", {{"enabled", "yes"}}, nullptr, "QNL-AUDIO-0003",
         audio_msg::kSetInputMonitorRequires},
        {"audio.setInputMonitor", {{"enabled", true}}, {{"enabled", true}}},
        {"audio.none", json::object(), nullptr, "QNL-BRIDGE-0002", unknown + "audio.none."},
        {"engine.none", json::object(), nullptr, "QNL-BRIDGE-0002", unknown + "engine.none."},
        {"engine.shutdown", json::object(), {{"willExit", true}}, "", "", true, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.method) + " " + step.params.dump());
        bridge::Request request;
        request.id = "r";
        request.method = step.method;
        request.params = step.params;
        const DispatchResult result = dispatcher.dispatch(request);
        const json response = json::parse(result.response);
        EXPECT_EQ(result.shutdown, step.shutdown);
        EXPECT_EQ(response["id"], "r");
        if (!step.result.is_null()) {
            EXPECT_EQ(response["ok"], true) << result.response;
            EXPECT_EQ(response["result"], step.result);
            continue;
        }
        EXPECT_EQ(response["ok"], false);
        EXPECT_EQ(response["error"], (json{{"code", step.code}, {"message", step.message},
                                           {"recoverable", step.recoverable}}));
    }
    // The pong carries the nonce back.
    bridge::Request ping;
    ping.id = "p";
    ping.method = "engine.ping";
    ping.params = {{"nonce", "abc"}};
    EXPECT_EQ(json::parse(dispatcher.dispatch(ping).response)["result"]["nonce"], "abc");
}

} // namespace
} // namespace quenlar::engine

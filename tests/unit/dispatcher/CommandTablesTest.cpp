// The family tables and the dispatcher's routing agree: every row is routed
// exactly once, every routed method but the dispatcher's own has exactly one
// row, and the batch accepts exactly the rows marked batchable.

#include "engine/analysis/AnalysisCommands.h"
#include "engine/dispatcher/Dispatcher.h"
#include "engine/edit/EditCommands.h"
#include "engine/edit/HistoryCommands.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/freeze/FreezeCommands.h"
#include "engine/midi/MidiCommands.h"
#include "engine/midi/MidiDeviceCommands.h"
#include "engine/plugins/PluginCommands.h"
#include "engine/offline/RenderCommands.h"
#include "engine/project/FileCommands.h"
#include "engine/rhythm/RhythmCommands.h"
#include "engine/session/SessionCommands.h"
#include "engine/transport/TransportCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace quenlar::engine {
namespace {

struct Family {
    const char* prefix;
    CommandTable table;
};

std::vector<Family> families() {
    return {{"session.", editCommands()},
            {"session.", midiCommands()},
            {"session.", rhythmCommands()},
            {"session.", freezeCommands()},
            {"session.", sessionCommands()},
            {"transport.", transportCommands()},
            {"render.", renderCommands()},
            {"analysis.", analysisCommands()},
            {"edit.", historyCommands()},
            {"session.", fileCommands()},
            {"midiin.", midiInCommands()},
            {"midiout.", midiOutCommands()},
            {"plugins.", pluginCommands()}};
}

// Every row's method, with the number of rows that name it.
std::map<std::string, int> rowCounts() {
    std::map<std::string, int> rows;
    for (const Family& family : families())
        for (const CommandRow& row : family.table)
            ++rows[family.prefix + std::string(row.name)];
    return rows;
}

// Methods routed to an operation of their own instead of a family row: the
// batch, which the dispatcher runs itself.
const std::set<std::string>& ownRoutes() {
    static const std::set<std::string> methods = {"session.applyBatch"};
    return methods;
}

// Methods the dispatcher answers itself, and those of ownRoutes().
bool routedWithoutRow(const std::string& method) {
    return method.starts_with("engine.") || method.starts_with("audio.") || ownRoutes().contains(method);
}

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
TEST(CommandTablesTest, EveryOwnRouteIsRouted) {
    const std::vector<std::string> routed = Dispatcher::routedMethods();
    for (const std::string& method : ownRoutes())
        EXPECT_EQ(std::count(routed.begin(), routed.end(), method), 1) << method << " is listed but not routed";
}

TEST(CommandTablesTest, RowsAreConsistent) {
    for (const Family& family : families())
        for (const CommandRow& row : family.table) {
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

// Through the dispatcher: a row without a function answers "not available yet"
// under its full method name, inside a batch or not; a batchable row is
// accepted by a batch and a row that is not is refused before anything runs.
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
    for (const Family& family : families())
        for (const CommandRow& row : family.table) {
            const std::string method = family.prefix + std::string(row.name);
            std::string code, message;
            if (row.run == nullptr) {
                run(method, json::object(), code, message);
                EXPECT_EQ(code, "QNL-BRIDGE-0002") << method;
                EXPECT_EQ(message, method + " is not available yet.");
            }
            code.clear();
            message.clear();
            run("session.applyBatch", {{"ops", json::array({{{"method", method}}})}}, code, message);
            if (row.batchable)
                EXPECT_EQ(message.find("is not a batchable mutation"), std::string::npos) << method;
            else
                EXPECT_EQ(message, "applyBatch op 0 is not a batchable mutation: " + method + ".");
        }
}

} // namespace
} // namespace quenlar::engine

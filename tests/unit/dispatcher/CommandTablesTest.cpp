// The family tables and the dispatcher's routing agree: every row is routed
// exactly once, no name has two rows, and the batch accepts exactly the rows
// marked batchable.

#include "engine/dispatcher/Dispatcher.h"
#include "engine/edit/EditCommands.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/freeze/FreezeCommands.h"
#include "engine/midi/MidiCommands.h"
#include "engine/rhythm/RhythmCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace quenlar::engine {
namespace {

std::vector<CommandTable> tables() {
    return {editCommands(), midiCommands(), rhythmCommands(), freezeCommands()};
}

TEST(CommandTablesTest, EveryRowIsRoutedOnceAndNoNameHasTwoRows) {
    const std::vector<std::string> routed = Dispatcher::routedMethods();
    std::map<std::string, int> rows;
    for (CommandTable table : tables())
        for (const CommandRow& row : table)
            ++rows[std::string("session.") + row.name];
    for (const auto& [method, count] : rows) {
        EXPECT_EQ(count, 1) << method << " has more than one row";
        EXPECT_EQ(std::count(routed.begin(), routed.end(), method), 1) << method << " is not routed once";
    }
}

TEST(CommandTablesTest, RowsAreConsistent) {
    for (CommandTable table : tables())
        for (const CommandRow& row : table) {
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
    for (CommandTable table : tables())
        for (const CommandRow& row : table) {
            const std::string method = std::string("session.") + row.name;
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

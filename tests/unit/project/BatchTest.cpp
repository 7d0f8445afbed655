// "session.applyBatch" in the dispatcher, against a core whose edit commands
// are stand-ins that record what they were given: alias search and
// substitution, and roll-back when an operation throws.

#include "tests/support/EngineCoreTestAccess.h"

#include "engine/dispatcher/Dispatcher.h"
#include "tests/unit/assets/AssetFixtures.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quenlar::engine {
namespace {

using namespace quenlar::engine::testing;
using nlohmann::json;

// A core whose family rows record their params instead of running: "addBus"
// adds a real track (so the rollback has something to undo) and returns its id
// as busId, "addMarker" returns no id, "moveClip" throws.
class RecordingCore : public EngineCore {
public:
    RecordingCore() : EngineCore(nullptr) {}
    json runRow(const CommandRow& row, const json& params, std::string& code, std::string& message) override {
        const std::string name = row.name;
        seen.push_back({name, params});
        if (name == "moveClip")
            throw std::runtime_error("boom");
        if (name == "addBus") {
            json state = EngineCore::runRow(tableRow(editCommands(), "addTrack"), json::object(), code, message);
            state["busId"] = state["trackId"];
            return state;
        }
        return EngineCoreTestAccess(*this).state();
    }
    std::vector<std::pair<std::string, json>> seen;
};

class BatchTest : public ::testing::Test {
protected:
    json apply(const json& params, std::string& code, std::string& message) {
        bridge::Request request;
        request.id = "r";
        request.method = "session.applyBatch";
        request.params = params;
        return dispatcher.dispatchEngineCommand(request, code, message);
    }

    TempDir files;
    ScopedEnv cacheDir{"QUENLAR_CACHE_DIR", files.path()};
    RecordingCore core;
    EngineCoreTestAccess access{core};
    Dispatcher dispatcher{nullptr, &core};
};

TEST_F(BatchTest, AliasesReplaceWholeStringValuesOnly) {
    std::string code, message;
    const json result = apply(json::parse(R"({"ops":[
        {"method":"session.addBus","as":"bus"},
        {"method":"session.setSend","params":{"busId":"bus","bus":"key stays","note":"bus-suffix",
                                             "ids":["x","bus",["bus"]],"n":1,"flag":true,"nothing":null}}]})"),
                              code, message);
    ASSERT_TRUE(code.empty()) << message;
    const std::string id = result["bound"]["bus"];
    EXPECT_EQ(result["batch"], 2);
    ASSERT_EQ(core.seen.size(), 2u);
    EXPECT_EQ(core.seen[1].second, json::parse(R"({"busId":")" + id + R"(","bus":"key stays","note":"bus-suffix",
                                                   "ids":["x",")" + id + R"(",[")" + id + R"("]],
                                                   "n":1,"flag":true,"nothing":null})"));
    EXPECT_EQ(access.undoLabels(), std::vector<std::string>{"Apply AI changes"});
}

TEST_F(BatchTest, AThrowingOperationRollsTheBatchBack) {
    std::string code, message;
    core.EngineCore::runRow(tableRow(editCommands(), "addTrack"), {{"name", "before"}}, code, message);
    const json before = access.document();
    const std::vector<std::string> labels = access.undoLabels();

    apply(json::parse(R"({"ops":[{"method":"session.addBus"},{"method":"session.moveClip","params":{"clipId":"c"}}]})"),
          code, message);
    EXPECT_EQ(code, "QNL-BRIDGE-0004");
    EXPECT_EQ(message, "applyBatch op 1 (session.moveClip) failed: boom");
    EXPECT_EQ(access.batchDepth(), 0);
    EXPECT_EQ(access.document(), before);
    EXPECT_EQ(access.undoLabels(), labels);

    // The history and publication work again: a later batch records its step.
    code.clear();
    apply(json::parse(R"({"ops":[{"method":"session.addBus"}],"label":"Later","transient":"no"})"), code, message);
    EXPECT_TRUE(code.empty()) << message;
    EXPECT_EQ(access.undoLabels().back(), "Later");
}

TEST_F(BatchTest, AnOperationThatReturnsNoIdCannotBind) {
    std::string code, message;
    const json before = access.document();
    apply(json::parse(R"({"ops":[{"method":"session.addBus"},{"method":"session.addMarker","as":"m"}]})"), code,
          message);
    // addMarker is not a creating method, so this is refused before anything runs.
    EXPECT_EQ(message, "applyBatch op 1 (session.addMarker) creates nothing, so it cannot bind 'as'.");
    EXPECT_TRUE(core.seen.empty());

    code.clear();
    apply(json::parse(R"({"ops":[{"method":"session.addBus"},{"method":"session.addTakeLane","as":"lane"}]})"), code,
          message);
    EXPECT_EQ(code, "QNL-BRIDGE-0004");
    EXPECT_EQ(message, "applyBatch op 1 (session.addTakeLane) returned no laneId to bind to 'as'.");
    EXPECT_EQ(access.document(), before);
    EXPECT_TRUE(access.undoLabels().empty());
}

} // namespace
} // namespace quenlar::engine

// The rhythm family's methods as the engine routes them: names near the
// table's rows but not in it reach no row.
#include "engine/engine_core/EngineCore.h"
#include "engine/rhythm/RhythmCommands.h"
#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlar::engine {
namespace {

TEST(RhythmCommandFrame, UnknownNamesAreRefusedAndChangeNothing) {
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};
    const json before = access.state();
    // Names compare exactly: a different case is another name.
    for (const std::string name : {"detectBeats", "DetectTransients", "session.detectTransients", ""}) {
        ASSERT_EQ(findCommand(rhythmCommands(), name), nullptr) << name;
        const std::string method = "session." + name;
        std::string code;
        std::string message;
        runMethod(core, method, json::object(), code, message);
        EXPECT_EQ(code, "QNL-BRIDGE-0002") << method;
        EXPECT_EQ(message, "Unknown method: " + method + ".");
    }
    EXPECT_EQ(access.state(), before);
}

} // namespace
} // namespace quenlar::engine

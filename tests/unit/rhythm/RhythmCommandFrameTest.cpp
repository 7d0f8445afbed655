// The rhythm family's frame as EngineCore runs it: names outside the table.
#include "engine/engine_core/EngineCore.h"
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
        std::string code;
        std::string message;
        core.rhythmCommand(name, json::object(), code, message);
        EXPECT_EQ(code, "QNL-BRIDGE-0003") << name;
        EXPECT_EQ(message, "Unknown rhythm method: " + name + ".");
    }
    EXPECT_EQ(access.state(), before);
}

} // namespace
} // namespace quenlar::engine

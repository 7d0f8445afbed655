// One row per plugin command, each in the unlocked frame.

#include "engine/plugins/PluginCommands.h"

namespace quenlar::engine {
namespace {

constexpr CommandRow kRows[] = {
    ownerCommand("scan", scanPlugins, Frame::unlocked),
    ownerCommand("list", listPlugins, Frame::unlocked),
    ownerCommand("openEditor", openEditor, Frame::unlocked),
    ownerCommand("closeEditor", closeEditor, Frame::unlocked),
    ownerCommand("testCrashSandbox", testCrashSandbox, Frame::unlocked),
};

} // namespace

CommandTable pluginCommands() { return kRows; }

} // namespace quenlar::engine

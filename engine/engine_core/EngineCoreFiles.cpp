// EngineCore's autosave pass (autosave thread): writes the project file when
// the session changed since the last pass and the interval has passed. Holds
// coreMutex for its whole run, file output included. The file commands
// themselves live in engine/project, the document glue in ProjectFiles.

#include "engine/engine_core/EngineCore.h"

#include <chrono>

namespace quenlar::engine {
namespace {

std::int64_t steadyNowMs() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::int64_t>(ns.count() / 1'000'000);
}

} // namespace

json EngineCore::autosaveTick() {
    std::lock_guard lock(coreMutex);
    // An open batch is half applied: its end marks the session dirty again, so
    // a later pass writes the finished state. A request's change under an open
    // guard may still be rolled back (its answer is being made, outside the
    // lock): written now, the file would keep a change the engine dropped, and
    // the rollback would put back the flag that says the file is current.
    Autosave& autosave = jobs.autosave();
    if (history.batchOpen() || history.guardOpen())
        return nullptr;
    const std::int64_t now = steadyNowMs();
    if (!autosave.due(changes.autosaveDirty, now))
        return nullptr;
    std::string code;
    std::string message;
    if (files.writeFileLocked(autosave.path, code, message)) {
        changes.autosaveDirty = false;
        autosave.written(now);
        return nullptr;
    }
    // The next pass tries again; the failure is reported once.
    if (!autosave.failed())
        return nullptr;
    return json{{"path", autosave.path}, {"code", code}, {"message", message}};
}

} // namespace quenlar::engine

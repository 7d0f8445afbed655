// Operations whose subsystem is not built yet. Each answers a recoverable
// error naming its method; the issue that builds the operation moves it out.

#include "engine/dispatcher/NotAvailable.h"
#include "engine/engine_core/EngineCore.h"

namespace quenlar::engine {

json EngineCore::renderOffline(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("render.offline"), code, message);
}

json EngineCore::sessionSave(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("session.save"), code, message);
}

json EngineCore::sessionLoad(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("session.load"), code, message);
}

json EngineCore::sessionSetAutosave(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("session.setAutosave"), code, message);
}

void EngineCore::autosaveTick() {}

json EngineCore::editCommand(const std::string& name, const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("session.") + name, code, message);
}

json EngineCore::editUndo(std::string& code, std::string& message) {
    return notAvailable(std::string("edit.undo"), code, message);
}

json EngineCore::editRedo(std::string& code, std::string& message) {
    return notAvailable(std::string("edit.redo"), code, message);
}

json EngineCore::editGetHistory() {
    throw NotAvailable(std::string("edit.getHistory"));
}

json EngineCore::beginBatch(const std::string& /*label*/, bool /*transient*/) {
    throw NotAvailable(std::string("session.applyBatch"));
}

json EngineCore::endBatch() {
    throw NotAvailable(std::string("session.applyBatch"));
}

json EngineCore::rollbackBatch() {
    throw NotAvailable(std::string("session.applyBatch"));
}

json EngineCore::transportRecord(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("transport.record"), code, message);
}

json EngineCore::renderExport(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("render.export"), code, message);
}

json EngineCore::renderExportStems(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("render.exportStems"), code, message);
}

json EngineCore::midiCommand(const std::string& name, const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("session.") + name, code, message);
}

json EngineCore::exportMidi(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("session.exportMidi"), code, message);
}

json EngineCore::analysisRun(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("analysis.run"), code, message);
}

json EngineCore::analysisHistory() {
    throw NotAvailable(std::string("analysis.history"));
}

json EngineCore::analysisCompare(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("analysis.compare"), code, message);
}

json EngineCore::analysisRelease() {
    throw NotAvailable(std::string("analysis.release"));
}

json EngineCore::pluginsScan(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("plugins.scan"), code, message);
}

json EngineCore::pluginsList(const json& /*params*/) {
    throw NotAvailable(std::string("plugins.list"));
}

json EngineCore::midiInCommand(const std::string& name, const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("midiin.") + name, code, message);
}

json EngineCore::midiOutCommand(const std::string& name, const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("midiout.") + name, code, message);
}

json EngineCore::freezeCommand(const std::string& name, const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("session.") + name, code, message);
}

json EngineCore::rhythmCommand(const std::string& name, const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("session.") + name, code, message);
}

json EngineCore::getClipPeaks(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("session.getClipPeaks"), code, message);
}

json EngineCore::getRecordingState(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("session.getRecordingState"), code, message);
}

json EngineCore::pluginsOpenEditor(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("plugins.openEditor"), code, message);
}

json EngineCore::pluginsCloseEditor(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("plugins.closeEditor"), code, message);
}

json EngineCore::pluginsTestCrashSandbox(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("plugins.testCrashSandbox"), code, message);
}

} // namespace quenlar::engine

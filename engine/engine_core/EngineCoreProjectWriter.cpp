// The project document of the session as it is now: the records and project
// fields through the model's document writer (engine/model/ProjectDocument.h),
// the playhead and loop from the transport, and the file format's version.
// Project files, autosave files, every undo and redo entry and the snapshot of
// an open batch are this document.

#include "engine/engine_core/EngineCore.h"

#include "engine/model/ProjectDocument.h"

namespace quenlar::engine {

json EngineCore::serializeProjectLocked() const {
    // The playhead and loop are the transport's atomics: each is read once.
    DocumentTransport transportDoc;
    transportDoc.positionSamples = transport.position.load(std::memory_order_acquire);
    DocumentLoop loop;
    loop.startSample = transport.loop.start.load(std::memory_order_acquire);
    loop.endSample = transport.loop.end.load(std::memory_order_acquire);
    loop.enabled = transport.loop.enabled.load(std::memory_order_acquire);
    transportDoc.loop = loop;

    json doc = projectDocumentJson(session, transportDoc);
    doc["schemaVersion"] = kProjectSchemaVersion;
    return doc;
}

} // namespace quenlar::engine

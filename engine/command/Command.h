#pragma once
// The shape every session command shares. A command is a free function over a
// CommandContext; each family lists its commands in one table of CommandRows,
// the single source of truth per command: its name, its function, its undo
// label and flags, the created-id key a batch alias binds to. EngineCore runs a
// row in the frame the row names and the dispatcher builds its routing, the
// batchable list and the created-id keys from the same tables.
// Commands run on the main thread, with the core mutex held unless their row's
// frame says otherwise.

#include "bridge/Params.h"
#include "engine/model/RecordLimits.h"
#include "engine/model/Session.h"
#include "bridge/ErrorCodes.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quenlar::engine {

using json = nlohmann::json;

struct AudioAsset;
class StretchedAssetCache;
struct GraphSnapshot;
class EngineControl;
class IDsp;

// What a command may ask of the session's owner besides the session itself.
// EngineCore implements it; every call happens with its core mutex held.
class CommandServices {
public:
    virtual ~CommandServices() = default;
    // A new identifier: prefix, "-", 12 hex digits, "-", the run's next serial.
    virtual std::string newId(const char* prefix) = 0;
    // The asset of an audio file at the session rate; empty with the error set.
    virtual std::shared_ptr<const AudioAsset> loadAsset(const std::string& path, std::string& code,
                                                        std::string& message) = 0;
    // Enters audio the engine made itself under `path`, so later loads of the path find it.
    virtual void cacheAsset(const std::string& path, std::shared_ptr<const AudioAsset> asset) = 0;
    // The stretched renderings clips share (see StretchedAssetCache).
    virtual StretchedAssetCache& stretchedAssets() = 0;
    // A graph of the session as it is now, with processors of its own (a fresh build).
    virtual std::shared_ptr<const GraphSnapshot> buildFreshGraph() = 0;
    // Pushes one undo entry holding the project as it is now (nothing while a batch is open).
    virtual void recordUndo(const std::string& label) = 0;
    // The tempo map, the signature or the rate changed: rebuilds the metronome's beat grid.
    virtual void tempoChanged() = 0;
    // Copies the current states of hosted plugins into their records, so that
    // processors made again later start where the live ones are now.
    virtual void capturePluginStates() = 0;
    // The session rate was changed: drops what was made for another rate (cached
    // assets, live processors with their applied parameters, background plugin
    // loads) and rebuilds the beat grid. The next graph prepares new processors.
    virtual void sampleRateChanged() = 0;
    // Whether plugins load in the background (QUENLAR_PLUGIN_ASYNC_LOAD is not "0").
    virtual bool asyncPluginLoads() = 0;
    // Whether the plugin database knows the identifier.
    virtual bool pluginKnown(const std::string& identifier) = 0;
    // The audio output channels the database lists for the plugin; -1 when it does not know it.
    virtual int pluginAudioOutputs(const std::string& identifier) = 0;
    // A prepared processor for the record; empty with `error` set when none can be made.
    virtual std::shared_ptr<IDsp> makeProcessor(const InsertRecord& record, std::string& error) = 0;
    // Hands a processor made by a command to the live bookkeeping under `key`.
    virtual void adoptProcessor(const std::string& key, std::shared_ptr<IDsp> processor, const std::string& type) = 0;
    // The playhead at which a fader move of the owner (a track or bus id) is
    // written as automation now: empty unless the owner's automation mode allows
    // writing and the transport plays.
    virtual std::optional<std::int64_t> automationWriteTime(const std::string& ownerId) = 0;
    // The live processor of the record, made at once when it can be; empty
    // while a background load for its key is pending or after it failed.
    virtual std::shared_ptr<IDsp> liveProcessor(const InsertRecord& record) = 0;
    // The live processor under `key` when there is one; makes and queues nothing.
    virtual std::shared_ptr<IDsp> existingProcessor(const std::string& key) = 0;
    // A hosted plugin's current state text into `out`; false for any other processor.
    virtual bool pluginState(const IDsp& processor, std::string& out) = 0;
    // What `processor`, the live processor of `record`, reports of its
    // settings, with the record's value of each one a lane drives: what the
    // owner holds, never the lane's value of the moment.
    virtual json processorSettings(const InsertRecord& record, const IDsp& processor) = 0;
    // Whether `processor`'s own state holds a lane's value of a setting whose
    // value neither `record` nor its state is known to give: its state is
    // then not the record's to take.
    virtual bool laneHidesState(const InsertRecord& record, const IDsp& processor) = 0;
    // Restores a hosted plugin's state from its text: whether the processor is
    // a hosted plugin, and if so whether its plugin was given the state.
    enum class PluginStateGiven { notPlugin, given, notTaken };
    virtual PluginStateGiven setPluginState(IDsp& processor, const std::string& text) = 0;
    // Whether the processor is a hosted plugin that cannot answer now (its
    // plugin host ended or is held stopped, or it was given up); false for any
    // other processor.
    virtual bool pluginEnded(const IDsp& processor) = 0;
    // Whether the insert is missing, as playback, a render and the session
    // state have it: its load failed or its live plugin's host ended.
    virtual bool insertMissing(const InsertRecord& record) = 0;
    // Whether a background plugin load for the key is still pending.
    virtual bool processorLoading(const std::string& key) = 0;
    // Forgets the live processor under `key`, what was applied to it and a failed load.
    virtual void dropProcessor(const std::string& key) = 0;
    // A command set a parameter straight on the live processor under `key`: the
    // record of applied values follows, so a later build that finds the record
    // holding another value (undo, a rolled-back batch) sets it again.
    virtual void noteAppliedParam(const std::string& key, const std::string& name, const json& value) = 0;
    // A command gave the live processor under `key` the state `text`, after
    // which it reports `reported`: a later build whose record holds another
    // state (undo, a rolled-back batch) gives that one again.
    virtual void notePluginState(const std::string& key, const std::string& text, const json& reported) = 0;
    // Blocks that sandboxed plugins of offline renders let pass unprocessed so
    // far, and after a render the warning naming the command when that count
    // grew since `before`. Any thread; the core mutex is not needed.
    virtual std::uint64_t sandboxMisses() = 0;
    virtual void warnSandboxMisses(std::uint64_t before, const std::string& command) = 0;
};

struct CommandRow;

// One call of one command: the session, the owner's services, the request's
// params and what the command answers (reply keys, or the refusal).
struct CommandContext {
    CommandContext(Session& s, CommandServices& services, const CommandRow& row, const json& params)
        : session(s), services(services), row(row), params(params) {}

    Session& session;
    CommandServices& services;
    const CommandRow& row;
    bridge::Params params;
    json reply = json::object(); // merged into the session state on success
    std::string code;            // set by fail()
    std::string message;
    // Cleared by an edit that applied yet found nothing to change: the reply is
    // the session state with the reply keys, and nothing is marked or published.
    bool changed = true;
    // Set by a row of its own reply (a load, an undo, "session.getState") whose
    // answer is the session state with the reply keys merged in; the owner
    // builds that state once the row returns. Edits and live settings always
    // answer so.
    bool withState = false;
    // The owner's own state (transport, history, files); set for the rows whose
    // frame is not the edit frame, null otherwise.
    EngineControl* control = nullptr;

    EngineControl& engine() { return *control; }

    // False, with the refusal, when one of `keys` is a string over the name
    // limit (kMaxNameBytes); other types are left to the command's own checks.
    bool namesWithinLimit(std::initializer_list<const char*> keys);

    // Records the refusal; commands return its value.
    bool fail(const char* errorCode, std::string text) {
        code = errorCode;
        message = std::move(text);
        return false;
    }
    // The answer of a job that reports in the code and message convention: its
    // result becomes the reply unless it set the refusal (ctx.code). Returns
    // whether the command applied.
    bool answer(json result) {
        if (!code.empty())
            return false;
        reply = std::move(result);
        return true;
    }
    // The row's undo entry, after every check and before the first change; a
    // row whose transient flag applies skips it for params with transient true.
    void recordUndo();
    // The same with a label the command chose from its params.
    void recordUndo(const char* label);
    std::string newId(const char* prefix) { return services.newId(prefix); }
};

// A command: true when it applied, false after ctx.fail().
using CommandFn = bool (*)(CommandContext&);

// What follows a command that applied.
enum class Epilogue {
    // Sort every track's clips, mark dirty (revision + 1), publish, reply with
    // the session state and the reply keys merged in.
    edit,
    // No edit of the project: revision + 1 without the dirty flags, publish, the session state.
    liveSetting,
    // Nothing: the reply keys are the whole answer.
    ownReply,
};

// How the owner runs a row.
enum class Frame {
    // The undoable edit: core mutex, the command's checks and its undo entry,
    // then the row's epilogue.
    edit,
    // Core mutex, run, reply with the reply keys; nothing else. The command does
    // what it needs of the owner (publication, history, dirty flags) itself,
    // through ctx.engine().
    plain,
    // As plain, without the core mutex: the command reads only what is safe
    // without it (atomics) or takes the mutex itself.
    unlocked,
};

struct CommandRow {
    const char* name;                 // the method without its family prefix
    CommandFn run;
    const char* undoLabel = nullptr;  // recorded by ctx.recordUndo()
    bool transientApplies = false;    // `transient: true` skips the undo entry
    bool batchable = false;           // accepted by "session.applyBatch"
    const char* createdIdKey = nullptr; // reply member a batch alias binds to; null when none
    Epilogue epilogue = Epilogue::edit;
    Frame frame = Frame::edit;
    bool ownerChanges = false;        // an ownReply row that changes the session (load, undo)
};

// The row of a command that is not an undoable edit.
constexpr CommandRow ownerCommand(const char* name, CommandFn run, Frame frame = Frame::plain) {
    CommandRow row{name, run};
    row.epilogue = Epilogue::ownReply;
    row.frame = frame;
    return row;
}

// The row of an owner command that changes the session and answers with its
// state (a load, an undo).
constexpr CommandRow ownerEdit(const char* name, CommandFn run) {
    CommandRow row = ownerCommand(name, run);
    row.ownerChanges = true;
    return row;
}

// Whether a request of the row may change the session: the dispatcher keeps
// what the session was until the answer is known to fit in a frame. Edits and
// live settings do; of the owner rows those marked so; unlocked rows (devices,
// jobs) never touch the session's records.
constexpr bool mayChangeSession(const CommandRow& row) {
    if (row.frame == Frame::unlocked)
        return false;
    return row.epilogue != Epilogue::ownReply || row.ownerChanges;
}

using CommandTable = std::span<const CommandRow>;

inline bool CommandContext::namesWithinLimit(std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (!params.stringWithin(key, kMaxNameBytes))
            return fail(errors::kBadParams, bridge::Params::tooLong(row.name, key, kMaxNameBytes));
    return true;
}

// The row of that name; null when the table has none.
const CommandRow* findCommand(CommandTable table, const std::string& name);

} // namespace quenlar::engine

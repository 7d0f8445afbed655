#include "engine/edit/InsertEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/edit/EditMessages.h"
#include "engine/model/RecordLimits.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginHostMessages.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

constexpr std::size_t kMaxInserts = 32;
constexpr const char* kMaster = "master";
constexpr const char* kPluginPrefix = "plugin:";

bool isPluginType(const std::string& type) { return type.rfind(kPluginPrefix, 0) == 0; }

// The insert chain of "master", a track or a bus (tracks searched first); null when none.
std::vector<InsertRecord>* ownerChain(Session& session, const std::string& ownerId) {
    if (ownerId == kMaster)
        return &session.masterInserts;
    if (TrackRecord* track = findTrack(session, ownerId))
        return &track->inserts;
    if (BusRecord* bus = findBus(session, ownerId))
        return &bus->inserts;
    return nullptr;
}

// Where an insert lives: its chain and its index there.
struct InsertPlace {
    std::vector<InsertRecord>* chain = nullptr;
    std::size_t index = 0;
    InsertRecord& record() const { return (*chain)[index]; }
};

// Every track's chain in track order, every bus's in bus order, then the master's.
InsertPlace findInsert(Session& session, const std::string& insertId) {
    const auto search = [&](std::vector<InsertRecord>& chain) {
        for (std::size_t i = 0; i < chain.size(); ++i)
            if (chain[i].id == insertId)
                return InsertPlace{&chain, i};
        return InsertPlace{};
    };
    for (TrackRecord& track : session.tracks)
        if (InsertPlace place = search(track.inserts); place.chain != nullptr)
            return place;
    for (BusRecord& bus : session.buses)
        if (InsertPlace place = search(bus.inserts); place.chain != nullptr)
            return place;
    return search(session.masterInserts);
}

// The insert named by `insertId`, shared first checks of six commands; an empty place after ctx.fail().
InsertPlace insertFromParams(CommandContext& ctx, const char* command) {
    const json* insertId = ctx.params.string("insertId");
    if (insertId == nullptr) {
        ctx.fail(errors::kBadParams, bridge::Params::refusal(command, "insertId: string"));
        return {};
    }
    InsertPlace place = findInsert(ctx.session, insertId->get<std::string>());
    if (place.chain == nullptr)
        ctx.fail(errors::kUnknownId, msg::kUnknownInsertPrefix + insertId->get<std::string>());
    return place;
}

// A present `slot` must be a number; false after ctx.fail() otherwise.
bool slotReadable(CommandContext& ctx, const char* command) {
    if (ctx.params.has("slot") && ctx.params.number("slot") == nullptr)
        return ctx.fail(errors::kBadParams, std::string(command) + msg::kSlotNotNumber);
    return true;
}

// The position `slot` names in a chain of `size` inserts: negative is the
// front, beyond the end (or absent) the end; a fraction is cut toward zero.
std::size_t slotPosition(const CommandContext& ctx, std::size_t size) {
    const json* slot = ctx.params.number("slot");
    if (slot == nullptr)
        return size;
    const double wanted = slot->get<double>();
    if (wanted <= 0.0)
        return 0;
    if (wanted >= static_cast<double>(size))
        return size;
    return static_cast<std::size_t>(wanted);
}

bool keySourceIsTrack(const Session& session, const std::string& keySource) {
    return keySource.empty() || findTrack(session, keySource) != nullptr;
}

} // namespace

bool applyBuiltInParams(CommandContext& ctx, IDsp& dsp, const std::string& type, const json& params) {
    for (const auto& [key, value] : params.items())
        if (!value.is_number() || !dsp.setParam(key, value.get<float>()))
            return ctx.fail(errors::kBadParams, msg::kUnknownParameterFor + type + ": " + key);
    return true;
}

bool addInsert(CommandContext& ctx) {
    const json* ownerParam = ctx.params.string("ownerId");
    const json* typeParam = ctx.params.string("type");
    if (ownerParam == nullptr || typeParam == nullptr)
        return ctx.fail(errors::kBadParams, msg::kAddInsertRequires);
    if (!slotReadable(ctx, "addInsert"))
        return false;
    const std::string ownerId = ownerParam->get<std::string>();
    const std::string type = typeParam->get<std::string>();

    json params = json::object();
    if (!isPluginType(type)) {
        // The record keeps every parameter as the processor holds it (clamped).
        const std::shared_ptr<IDsp> dsp = createDsp(type);
        if (!dsp)
            return ctx.fail(errors::kUnknownId, errors::msg::kUnknownProcessorType + type);
        if (const json* given = ctx.params.find("params")) {
            if (!given->is_object())
                return ctx.fail(errors::kBadParams, msg::kAddInsertParamsNotObject);
            if (!applyBuiltInParams(ctx, *dsp, type, *given))
                return false;
        }
        params = dsp->params();
    } else if (ctx.params.has("params")) {
        return ctx.fail(errors::kBadParams, msg::kAddInsertPluginParams);
    }

    std::vector<InsertRecord>* chain = ownerChain(ctx.session, ownerId);
    if (chain == nullptr)
        return ctx.fail(errors::kUnknownId, msg::kUnknownOwnerPrefix + ownerId);
    if (chain->size() >= kMaxInserts)
        return ctx.fail(errors::kForbidden, msg::kInsertLimit);
    if (insertCount(ctx.session) >= kMaxInsertsPerSession)
        return ctx.fail(errors::kForbidden, msg::kSessionInsertLimit);

    std::string keySource;
    if (ctx.params.has("keySource")) {
        const json* given = ctx.params.string("keySource");
        if (given == nullptr)
            return ctx.fail(errors::kBadParams, msg::kAddInsertKeySourceNotString);
        keySource = given->get<std::string>();
        if (keySource == ownerId)
            return ctx.fail(errors::kForbidden, msg::kKeyFromOwnTrack);
        if (!keySourceIsTrack(ctx.session, keySource))
            return ctx.fail(errors::kUnknownId, msg::kKeySourceNotTrack);
    }

    InsertRecord record;
    record.id = ctx.newId("insert");
    record.type = type;
    record.params = std::move(params);
    record.keySource = std::move(keySource);

    // A plugin loads in the background once the next graph asks for it, or now.
    std::shared_ptr<IDsp> made;
    if (isPluginType(type)) {
        const std::string identifier = type.substr(7);
        // A plugin with no audio output (a MIDI effect) would silence its chain.
        if (ctx.services.pluginAudioOutputs(identifier) == 0)
            return ctx.fail(errors::kPluginInsert, msg::kPluginNoAudioOutput + identifier);
        if (ctx.services.asyncPluginLoads()) {
            if (!ctx.services.pluginKnown(identifier))
                return ctx.fail(errors::kPluginInsert, errors::msg::kPluginNotInDatabase + identifier);
        } else {
            std::string error;
            made = ctx.services.makeProcessor(record, error);
            if (!made)
                return ctx.fail(errors::kPluginInsert, error);
        }
    }

    ctx.recordUndo();
    if (made)
        ctx.services.adoptProcessor(record.id, std::move(made), type);
    ctx.reply["insertId"] = record.id;
    chain->insert(chain->begin() + static_cast<std::ptrdiff_t>(slotPosition(ctx, chain->size())),
                  std::move(record));
    return true;
}

bool copyInsert(CommandContext& ctx) {
    const json* insertId = ctx.params.string("insertId");
    const json* ownerParam = ctx.params.string("ownerId");
    if (insertId == nullptr || ownerParam == nullptr)
        return ctx.fail(errors::kBadParams, msg::kCopyInsertRequires);
    if (!slotReadable(ctx, "copyInsert"))
        return false;
    if (ctx.params.has("move") && ctx.params.boolean("move") == nullptr)
        return ctx.fail(errors::kBadParams, msg::kCopyInsertMoveNotBoolean);
    const bool move = ctx.params.boolean("move") != nullptr && ctx.params.boolean("move")->get<bool>();
    const std::string ownerId = ownerParam->get<std::string>();

    const InsertPlace source = findInsert(ctx.session, insertId->get<std::string>());
    if (source.chain == nullptr)
        return ctx.fail(errors::kUnknownId, msg::kUnknownInsertPrefix + insertId->get<std::string>());
    std::vector<InsertRecord>* target = ownerChain(ctx.session, ownerId);
    if (target == nullptr)
        return ctx.fail(errors::kUnknownId, msg::kUnknownOwnerPrefix + ownerId);
    const bool withinChain = move && target == source.chain;
    if (!withinChain && target->size() >= kMaxInserts)
        return ctx.fail(errors::kForbidden, msg::kInsertLimit);

    // The copy carries what the running processor holds now; a moved one keeps
    // its processor, which holds the state just read.
    InsertRecord copy = source.record();
    const std::shared_ptr<IDsp> live = ctx.services.existingProcessor(copy.id);
    bool stateRead = false;
    if (live) {
        std::string state;
        // A plugin whose state holds a lane's value of a setting nothing else
        // gives (a state given while the lane drove it) is copied from its record's state.
        stateRead = !ctx.services.laneHidesState(copy, *live) && ctx.services.pluginState(*live, state);
        if (stateRead)
            copy.stateBlob = std::move(state);
        copy.params = ctx.services.processorSettings(copy, *live);
    }
    if (copy.keySource == ownerId)
        copy.keySource.clear();

    if (move)
        ctx.recordUndo("Move insert");
    else
        ctx.recordUndo();
    if (move) {
        source.chain->erase(source.chain->begin() + static_cast<std::ptrdiff_t>(source.index));
        if (stateRead)
            ctx.services.notePluginState(copy.id, copy.stateBlob, copy.params);
    } else {
        copy.id = ctx.newId("insert");
    }
    const std::size_t slot = slotPosition(ctx, target->size());
    ctx.reply["insertId"] = copy.id;
    ctx.reply["slot"] = slot;
    target->insert(target->begin() + static_cast<std::ptrdiff_t>(slot), std::move(copy));
    return true;
}

bool removeInsert(CommandContext& ctx) {
    const InsertPlace place = insertFromParams(ctx, "removeInsert");
    if (place.chain == nullptr)
        return false;
    ctx.recordUndo();
    ctx.services.dropProcessor(place.record().id);
    place.chain->erase(place.chain->begin() + static_cast<std::ptrdiff_t>(place.index));
    return true;
}

bool setInsertBypass(CommandContext& ctx) {
    const InsertPlace place = insertFromParams(ctx, "setInsertBypass");
    if (place.chain == nullptr)
        return false;
    const json* bypassed = ctx.params.boolean("bypassed");
    if (bypassed == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetInsertBypassRequires);
    ctx.recordUndo();
    InsertRecord& record = place.record();
    record.bypassed = bypassed->get<bool>();
    // The mixer skips or resumes the processor from its next block, before the new graph arrives.
    if (const std::shared_ptr<IDsp> live = ctx.services.existingProcessor(record.id))
        live->bypassed.store(record.bypassed);
    return true;
}

bool setInsertParam(CommandContext& ctx) {
    const InsertPlace place = insertFromParams(ctx, "setInsertParam");
    if (place.chain == nullptr)
        return false;
    const json* name = ctx.params.string("name");
    const json* value = ctx.params.number("value");
    if (name == nullptr || value == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetInsertParamRequires);
    InsertRecord& record = place.record();
    const std::string paramName = name->get<std::string>();

    const std::shared_ptr<IDsp> dsp = ctx.services.liveProcessor(record);
    if (!dsp && ctx.services.processorLoading(record.id))
        return ctx.fail(errors::kForbidden, msg::kPluginStillLoadingPrefix + record.type);
    // A plugin's read-only parameters are its own to write; a name several
    // writable parameters share names none of them.
    if (const auto* hosted = dynamic_cast<const HostedPluginDsp*>(dsp.get())) {
        const ParamAccess access = hosted->paramAccess(paramName);
        if (access == ParamAccess::readOnly)
            return ctx.fail(errors::kBadParams, msg::kReadOnlyParameterFor + record.type + ": " + paramName);
        if (access == ParamAccess::ambiguous)
            return ctx.fail(errors::kBadParams, msg::kAmbiguousParameterFor + record.type + ": " + paramName);
    }
    if (!dsp || !dsp->setParam(paramName, value->get<float>())) {
        if (paramChangeNotTaken(dsp.get(), paramName))
            return ctx.fail(errors::kPluginInsert,
                            plugin_host_msg::kParamChangeNotTakenFor + record.type + ": " + paramName);
        return ctx.fail(errors::kBadParams, msg::kUnknownParameterFor + record.type + ": " + paramName);
    }

    // Recorded now, so the entry holds the record's old parameters.
    ctx.recordUndo();
    // The record holds the value set, by the key the processor reports it by,
    // though a lane drives it: the lane's values are the processor's, not the record's.
    const auto* hosted = dynamic_cast<const HostedPluginDsp*>(dsp.get());
    if (const std::string key = hosted != nullptr ? hosted->storedSettingKey(paramName) : paramName; !key.empty())
        record.params[key] = *value;
    // What the processor reports now (a plugin's program change sets others),
    // but for what a lane drives: the record's value of that.
    record.params = ctx.services.processorSettings(record, *dsp);
    // The processor already holds these values: so marked, a later graph whose
    // record holds another value (undo, a rolled-back batch) sets that again.
    for (const auto& [key, held] : record.params.items())
        ctx.services.noteAppliedParam(record.id, key, held);
    return true;
}

bool setInsertKeySource(CommandContext& ctx) {
    const InsertPlace place = insertFromParams(ctx, "setInsertKeySource");
    if (place.chain == nullptr)
        return false;
    const json* keySource = ctx.params.string("keySource");
    if (keySource == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetInsertKeySourceRequires);
    if (!keySourceIsTrack(ctx.session, keySource->get<std::string>()))
        return ctx.fail(errors::kUnknownId, msg::kKeySourceNotTrack);
    ctx.recordUndo();
    place.record().keySource = keySource->get<std::string>();
    return true;
}

bool getInsertState(CommandContext& ctx) {
    const InsertPlace place = insertFromParams(ctx, "getInsertState");
    if (place.chain == nullptr)
        return false;
    const InsertRecord& record = place.record();
    json reply = {{"insertId", record.id}, {"type", record.type}, {"params", record.params}};
    // Only looked up: asking for the state makes or queues nothing.
    if (const std::shared_ptr<IDsp> live = ctx.services.existingProcessor(record.id)) {
        std::string state;
        const bool hosted = ctx.services.pluginState(*live, state);
        // A host found gone or stopped while asked, or before, answers nothing:
        // the record's parameters and the last state known (the last one read
        // from or given to the plugin, else the record's) stand, and it is missing.
        if (hosted && ctx.services.pluginEnded(*live)) {
            if (state.empty())
                state = record.stateBlob;
            if (!state.empty())
                reply["stateBlob"] = std::move(state);
            reply["missing"] = true;
        } else {
            reply["params"] = ctx.services.processorSettings(record, *live);
            if (hosted)
                reply["stateBlob"] = std::move(state);
            // What the plugin last wrote into its read-only parameters (meters): shown, never stored.
            if (const auto* plugin = dynamic_cast<const HostedPluginDsp*>(live.get()))
                if (json readOnly = plugin->readOnlyParams(); !readOnly.empty())
                    reply["readOnlyParams"] = std::move(readOnly);
        }
    }
    // Missing as the session state shows it, the live instance's host asked or not.
    if (ctx.services.insertMissing(record))
        reply["missing"] = true;
    ctx.reply = std::move(reply);
    return true;
}

bool setInsertState(CommandContext& ctx) {
    const InsertPlace place = insertFromParams(ctx, "setInsertState");
    if (place.chain == nullptr)
        return false;
    const json* stateBlob = ctx.params.string("stateBlob");
    if (stateBlob == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetInsertStateRequires);
    InsertRecord& record = place.record();
    // Text that is no plugin state would leave the plugin as it was while the
    // record said otherwise: refused, nothing recorded.
    if (record.type.starts_with("plugin:"))
        switch (checkPluginStateText(stateBlob->get<std::string>())) {
        case PluginStateText::state:
            break;
        case PluginStateText::notAState:
            return ctx.fail(errors::kPluginInsert, msg::kNotAPluginStateFor + record.type);
        case PluginStateText::unchecked:
            return ctx.fail(errors::kPluginInsert, plugin_host_msg::kUncheckedStateFor + record.type);
        }
    // A built-in insert only stores the text. A plugin's parameters now come
    // from the state: the record takes them, so that the fresh instances of a
    // render or a loaded project, which apply the record's parameters over its
    // state, play the preset that is heard. A state its plugin could not be
    // given is refused, and the record stays as it was, as the plugin does.
    const std::shared_ptr<IDsp> live = ctx.services.existingProcessor(record.id);
    const auto given = live ? ctx.services.setPluginState(*live, stateBlob->get<std::string>())
                            : CommandServices::PluginStateGiven::notPlugin;
    if (given == CommandServices::PluginStateGiven::notTaken)
        return ctx.fail(errors::kPluginInsert, plugin_host_msg::kStateNotTakenFor + record.type);
    ctx.recordUndo();
    record.stateBlob = stateBlob->get<std::string>();
    if (given == CommandServices::PluginStateGiven::given) {
        ctx.services.notePluginState(record.id, record.stateBlob, live->params());
        // What the state gives, but for a setting a lane drives: the plugin
        // reports the lane's value of it, which is never the record's.
        record.params = json::object();
        record.params = ctx.services.processorSettings(record, *live);
    } else if (record.type.starts_with("plugin:")) {
        // No plugin to ask yet (its load is on its way, or it is missing): the
        // state replaces every setting before it, so none of the record's
        // values is put back over it once the plugin is there.
        record.params = json::object();
    }
    return true;
}

} // namespace quenlar::engine

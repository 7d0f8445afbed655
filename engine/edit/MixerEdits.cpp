/*
 * Mixer edits that change the session's tracks, buses, master gain, sends and hardware path names
 * through the shared CommandContext. Each edit first reads and checks everything it needs, then
 * calls ctx.recordUndo(), then changes ctx.session, so a refusal leaves both the session and the
 * undo history untouched. Where the change appends to a vector, room is reserved before the undo
 * step so the append cannot throw afterwards. Sends live in the send list of their source strip (a
 * track or a bus) and name the target bus by id. A strip's output route is "" for the master, a
 * hardware pair, or a bus id.
 */
#include "engine/edit/MixerEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/edit/AutomationEdits.h"
#include "engine/edit/EditMessages.h"
#include "engine/edit/InsertEdits.h"
#include "engine/model/RecordLimits.h"
#include "engine/render/HardwareOutputName.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

// Limits: kMaxSends is per source strip's send list, kMaxInserts per addBus request, and
// kMaxPathNameBytes counts the bytes of the UTF-8 string as stored, not characters.
constexpr std::size_t kMaxSends = 16;
constexpr std::size_t kMaxInserts = 32;
constexpr std::size_t kMaxPathNameBytes = 64;

// A number held to [low, high] before it is narrowed, so a huge one stores the bound.
float clamped(const json& number, double low, double high) { return clampedFloat(number.get<double>(), low, high); }

float gainFrom(const json& number) { return clampedGain(number.get<double>()); }

// The first label whose key is present (whatever its type), else the fallback.
const char* labelByKey(const CommandContext& ctx, std::initializer_list<std::pair<const char*, const char*>> labels,
                       const char* fallback) {
    // The order of the list decides the label. In setTrackMixer, a request with both "name" and
    // "output" is labelled "Rename track" because "name" comes first.
    for (const auto& [key, label] : labels)
        if (ctx.params.has(key))
            return label;
    return fallback;
}

// A route that names a hardware pair, a bus, or the master (""); refused otherwise.
bool checkRoute(CommandContext& ctx, const std::string& route) {
    // The malformed-hardware check runs first so a broken hardware route gets its own message.
    // Only then is a non-empty route that is neither a hardware pair nor an existing bus refused
    // as an unknown bus.
    if (isMalformedHwRoute(route))
        return ctx.fail(errors::kBadParams, ctx.row.name + std::string(msg::kHwRouteMalformed) + route + "').");
    if (!route.empty() && parseHwBase(route) < 0 && findBus(ctx.session, route) == nullptr)
        return ctx.fail(errors::kUnknownId, msg::kUnknownBusPrefix + route);
    return true;
}

// A present `name` must be a non-empty string.
bool checkStripName(CommandContext& ctx) {
    const json* name = ctx.params.find("name");
    if (name != nullptr && (!name->is_string() || name->get_ref<const std::string&>().empty()))
        return ctx.fail(errors::kBadParams, ctx.row.name + std::string(msg::kNameNotNonEmpty));
    return true;
}

// A present `channels` must be the JSON integer 1 or 2.
bool readChannels(CommandContext& ctx, std::optional<int>& channels) {
    // Absent leaves `channels` empty, so setTrackMixer and setBusMixer keep the strip's format and
    // addBus falls back to 2.
    if (!ctx.params.has("channels"))
        return true;
    const auto value = ctx.params.int64("channels");
    if (!value || (*value != 1 && *value != 2))
        return ctx.fail(errors::kBadParams, ctx.row.name + std::string(" ") + msg::kTrackChannels);
    channels = static_cast<int>(*value);
    return true;
}

// Stores each fader value given as a number, clamped, and writes it as
// automation when the owner's mode and the transport allow.
template <typename Strip>
void applyFaders(CommandContext& ctx, Strip& strip) {
    // Pointers to members let one loop serve both TrackRecord and BusRecord, so any Strip used
    // here needs float fields gain, pan, panL and panR. gain ranges from 0 to kMaxGain, and each
    // pan field from kMinPan to kMaxPan.
    const struct {
        const char* key;
        float Strip::*field;
        double low, high;
    } faders[] = {{"gain", &Strip::gain, 0.0, kMaxGain},
                  {"pan", &Strip::pan, kMinPan, kMaxPan},
                  {"panL", &Strip::panL, kMinPan, kMaxPan},
                  {"panR", &Strip::panR, kMinPan, kMaxPan}};
    for (const auto& fader : faders) {
        const json* value = ctx.params.number(fader.key);
        if (value == nullptr)
            continue;
        // The automation gets the clamped value just stored, not the raw request value. A key
        // present with a non-number value is skipped, as is an absent one.
        strip.*fader.field = clamped(*value, fader.low, fader.high);
        writeFaderAutomation(ctx, strip.id, fader.key, strip.*fader.field);
    }
}

// The source of a send by `trackId`: a track, else a bus; its sends, or null after the refusal.
std::vector<SendRecord>* sendsOf(CommandContext& ctx, const std::string& id, const BusRecord** asBus = nullptr) {
    // Tracks are searched first, so an id found among both tracks and buses resolves to the track.
    // `asBus` is set only when the source is a bus; callers use that to decide whether a feedback
    // check is needed.
    if (TrackRecord* track = findTrack(ctx.session, id))
        return &track->sends;
    if (BusRecord* bus = findBus(ctx.session, id)) {
        if (asBus != nullptr)
            *asBus = bus;
        return &bus->sends;
    }
    ctx.fail(errors::kUnknownId, msg::kUnknownTrackPrefix + id);
    return nullptr;
}

// The shared start of setSend and removeSend: source sends and target bus id.
struct SendTarget {
    std::vector<SendRecord>* sends = nullptr;
    const BusRecord* sourceBus = nullptr; // the source when it is a bus
    std::string busId;
};

// The checks run in a fixed order: both ids present as strings, then the source exists, then the
// target bus exists. The first failure decides the error code and message.
bool lookupSendTarget(CommandContext& ctx, SendTarget& out) {
    const json* trackId = ctx.params.string("trackId");
    const json* busId = ctx.params.string("busId");
    if (trackId == nullptr || busId == nullptr)
        return ctx.fail(errors::kBadParams, ctx.row.name + std::string(msg::kRequiresTrackAndBus));
    out.sends = sendsOf(ctx, trackId->get<std::string>(), &out.sourceBus);
    if (out.sends == nullptr)
        return false;
    out.busId = busId->get<std::string>();
    if (findBus(ctx.session, out.busId) == nullptr)
        return ctx.fail(errors::kUnknownId, msg::kUnknownBusPrefix + out.busId);
    return true;
}

bool hasSendTo(const std::vector<SendRecord>& sends, const std::string& busId) {
    return std::any_of(sends.begin(), sends.end(), [&](const SendRecord& s) { return s.busId == busId; });
}

// The inserts of a new bus: built-in processors only, each checked by making
// it and setting its given parameters; ids drawn in entry order.
bool readBusInserts(CommandContext& ctx, std::vector<InsertRecord>& inserts) {
    // The list is checked against the per-bus limit and the session-wide insert count before any
    // processor is made. A refusal part-way leaves `inserts` partly filled, but addBus drops that
    // BusRecord.
    const json* list = ctx.params.find("inserts");
    if (list == nullptr)
        return true;
    if (!list->is_array())
        return ctx.fail(errors::kBadParams, msg::kAddBusInsertsArray);
    if (list->size() > kMaxInserts)
        return ctx.fail(errors::kForbidden, msg::kInsertLimit);
    if (insertCount(ctx.session) + list->size() > kMaxInsertsPerSession)
        return ctx.fail(errors::kForbidden, msg::kSessionInsertLimit);
    for (const json& entry : *list) {
        const bridge::Params e(entry);
        const json* type = e.string("type");
        if (!entry.is_object() || type == nullptr)
            return ctx.fail(errors::kBadParams, msg::kAddBusInsertType);
        const std::string& name = type->get_ref<const std::string&>();
        // rfind at position 0 tests whether the type starts with "plugin:". New buses take only
        // built-in processors.
        if (name.rfind("plugin:", 0) == 0)
            return ctx.fail(errors::kBadParams, msg::kAddBusPluginInsert);
        const std::shared_ptr<IDsp> dsp = createDsp(name);
        if (!dsp)
            return ctx.fail(errors::kUnknownId, errors::msg::kUnknownProcessorType + name);
        if (const json* params = e.find("params")) {
            if (!params->is_object())
                return ctx.fail(errors::kBadParams, msg::kAddBusInsertParams);
            if (!applyBuiltInParams(ctx, *dsp, name, *params))
                return false;
        }
        InsertRecord& insert = inserts.emplace_back();
        insert.id = ctx.newId("insert");
        insert.type = name;
        // The record keeps the parameters the processor reports after the given values were
        // applied, not the request's params object.
        insert.params = dsp->params();
    }
    return true;
}

// One send a new bus is to receive, from a track or a bus.
struct PendingSend {
    std::vector<SendRecord>* sends;
    float gain;
    bool preFader;
};

// Each entry names a source strip, a gain and an optional boolean preFader. It is resolved to the
// source's send list now, and the send is added only after addBus has recorded its undo step.
bool readBusSends(CommandContext& ctx, std::vector<PendingSend>& pending) {
    const json* list = ctx.params.find("sends");
    if (list == nullptr)
        return true;
    if (!list->is_array())
        return ctx.fail(errors::kBadParams, msg::kAddBusSendsArray);
    std::vector<std::string> named;
    for (const json& entry : *list) {
        const bridge::Params e(entry);
        const json* trackId = e.string("trackId");
        const json* gain = e.number("gain");
        const json* preFader = e.find("preFader");
        if (!entry.is_object() || trackId == nullptr || gain == nullptr ||
            (preFader != nullptr && !preFader->is_boolean()))
            return ctx.fail(errors::kBadParams, msg::kAddBusSendEntry);
        const std::string& id = trackId->get_ref<const std::string&>();
        // A source named twice is refused, so each source gets at most one send to the new bus.
        if (std::find(named.begin(), named.end(), id) != named.end())
            return ctx.fail(errors::kBadParams, msg::kAddBusSendTwicePrefix + id + " twice.");
        named.push_back(id);
        std::vector<SendRecord>* sends = sendsOf(ctx, id);
        if (sends == nullptr)
            return false;
        // The limit is checked against the current list size. Each pending source is distinct, so
        // each gains exactly one send.
        if (sends->size() >= kMaxSends)
            return ctx.fail(errors::kForbidden, msg::kSendLimitPrefix + id + ".");
        // preFader defaults to false when absent. The gain is clamped like every stored gain.
        pending.push_back({sends, gainFrom(*gain), preFader != nullptr && preFader->get<bool>()});
    }
    return true;
}

// `base` or `channel` of a path-name edit, and its name; refused unless both fit.
bool readPathName(CommandContext& ctx, const char* key, int step, int last, const char* keyRefusal,
                  const char* nameRefusal, int& index, std::string& name) {
    // `step` and `last` bound the index. For outputs (step 2, last 14) a base of 4 passes, while 3
    // (odd) and 16 (too high) are refused. An empty name passes here, and setPathName takes it as
    // removal.
    const auto value = ctx.params.int64(key);
    if (!value || *value < 0 || *value > last || *value % step != 0)
        return ctx.fail(errors::kBadParams, keyRefusal);
    const json* text = ctx.params.string("name");
    if (text == nullptr || text->get_ref<const std::string&>().size() > kMaxPathNameBytes)
        return ctx.fail(errors::kBadParams, nameRefusal);
    index = static_cast<int>(*value);
    name = text->get<std::string>();
    return true;
}

// Renames, adds (keeping the list sorted by index) or, for an empty name, removes the entry.
template <typename Path>
void setPathName(std::vector<Path>& paths, int Path::*index, int at, std::string name) {
    // `it` is the first entry whose index is at least `at`. With entries at 0 and 4 and at = 2,
    // `it` points to 4 and no entry matches, so the new one goes before it, giving 0, 2, 4 and
    // keeping the list sorted.
    const auto it = std::find_if(paths.begin(), paths.end(), [&](const Path& p) { return p.*index >= at; });
    const bool exists = it != paths.end() && (*it).*index == at;
    if (name.empty()) {
        if (exists)
            paths.erase(it);
        return;
    }
    if (exists) {
        it->name = std::move(name);
        return;
    }
    Path path;
    path.*index = at;
    path.name = std::move(name);
    paths.insert(it, std::move(path));
}

} // namespace

// Every refusal (missing or unknown track, bad output, bad name, bad channels, names over the
// limit) comes before recordUndo.
bool setTrackMixer(CommandContext& ctx) {
    const json* trackId = ctx.params.string("trackId");
    if (trackId == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetTrackMixerRequires);
    const std::string& id = trackId->get_ref<const std::string&>();
    TrackRecord* track = findTrack(ctx.session, id);
    if (track == nullptr)
        return ctx.fail(errors::kUnknownId, msg::kUnknownTrackPrefix + id);
    // An output of a wrong type is refused here, unlike in setBusMixer, where it is ignored.
    const json* output = ctx.params.find("output");
    if (output != nullptr) {
        if (!output->is_string())
            return ctx.fail(errors::kBadParams, msg::kOutputNotString);
        if (!checkRoute(ctx, output->get_ref<const std::string&>()))
            return false;
    }
    std::optional<int> channels;
    if (!checkStripName(ctx) || !readChannels(ctx, channels) || !ctx.namesWithinLimit({"name", "group"}))
        return false;

    ctx.recordUndo(labelByKey(ctx,
                              {{"name", "Rename track"},
                               {"channels", "Set track format"},
                               {"group", "Fader group"},
                               {"output", "Route output"}},
                              "Track mixer change"));
    const bridge::Params& p = ctx.params;
    if (const json* name = p.string("name"))
        track->name = name->get<std::string>();
    if (const json* group = p.string("group"))
        track->group = group->get<std::string>();
    // Faders are applied after the undo step because applyFaders may also write automation. mute,
    // solo, name and group of a wrong type are ignored.
    applyFaders(ctx, *track);
    if (const json* mute = p.boolean("mute"))
        track->mute = mute->get<bool>();
    if (const json* solo = p.boolean("solo"))
        track->solo = solo->get<bool>();
    if (channels)
        track->channels = *channels;
    if (output != nullptr)
        track->output = output->get<std::string>();
    return true;
}

bool setBusMixer(CommandContext& ctx) {
    const json* busId = ctx.params.string("busId");
    if (busId == nullptr)
        return ctx.fail(errors::kBadParams, ctx.row.name + std::string(msg::kRequiresBusId));
    const std::string& id = busId->get_ref<const std::string&>();
    BusRecord* bus = findBus(ctx.session, id);
    if (bus == nullptr)
        return ctx.fail(errors::kUnknownId, msg::kUnknownBusPrefix + id);
    // An output of another type than string is ignored.
    const json* output = ctx.params.string("output");
    // The route is checked for existence, then refused if busReaches reports that following it
    // would lead back to this bus. That keeps bus routing free of loops.
    if (output != nullptr) {
        const std::string& route = output->get_ref<const std::string&>();
        if (!checkRoute(ctx, route))
            return false;
        if (busReaches(ctx.session, route, bus->id))
            return ctx.fail(errors::kForbidden, msg::kFeedback);
    }
    std::optional<int> channels;
    if (!checkStripName(ctx) || !readChannels(ctx, channels) || !ctx.namesWithinLimit({"name"}))
        return false;

    ctx.recordUndo(labelByKey(ctx, {{"name", "Rename bus"}, {"channels", "Set bus format"}, {"output", "Route output"}},
                              "Bus mixer change"));
    if (const json* name = ctx.params.string("name"))
        bus->name = name->get<std::string>();
    if (channels)
        bus->channels = *channels;
    applyFaders(ctx, *bus);
    if (const json* mute = ctx.params.boolean("mute"))
        bus->mute = mute->get<bool>();
    if (output != nullptr)
        bus->output = output->get<std::string>();
    return true;
}

// Only the gain is read, clamped by gainFrom.
bool setMaster(CommandContext& ctx) {
    const json* gain = ctx.params.number("gain");
    if (gain == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetMasterRequires);
    ctx.recordUndo();
    ctx.session.masterGain = gainFrom(*gain);
    return true;
}

// The bus-count limit is checked before anything else is read, then the name, channels, inserts
// and sends. Inserts and sends are only validated and collected at this point.
bool addBus(CommandContext& ctx) {
    if (ctx.session.buses.size() >= kMaxBuses)
        return ctx.fail(errors::kForbidden, msg::kBusLimit);
    const json* name = ctx.params.find("name");
    if (name != nullptr && !name->is_string())
        return ctx.fail(errors::kBadParams, msg::kAddBusNameNotString);
    if (!ctx.namesWithinLimit({"name"}))
        return false;
    std::optional<int> channels;
    if (!readChannels(ctx, channels))
        return false;
    BusRecord bus;
    if (!readBusInserts(ctx, bus.inserts))
        return false;
    // Room for the bus first: the pending sends point into the buses' send lists.
    ctx.session.buses.reserve(ctx.session.buses.size() + 1);
    // Reserving room in ctx.session.buses first means the later push_back cannot reallocate, so
    // PendingSend pointers into other buses' send lists stay valid.
    std::vector<PendingSend> pending;
    if (!readBusSends(ctx, pending))
        return false;
    // And room for each send, so nothing below can fail half-way.
    for (const PendingSend& send : pending)
        send.sends->reserve(send.sends->size() + 1);

    // Past this point nothing can fail: each append has room reserved and every value was checked.
    // A bus without a given name takes its new id as its name.
    ctx.recordUndo();
    bus.id = ctx.newId("bus");
    bus.name = name != nullptr ? name->get<std::string>() : bus.id;
    bus.channels = channels.value_or(2);
    // The sends can only be made now that the bus has an id to name.
    for (const PendingSend& send : pending)
        send.sends->push_back(SendRecord{bus.id, send.gain, send.preFader});
    ctx.reply["busId"] = bus.id;
    if (!bus.inserts.empty()) {
        json ids = json::array();
        for (const InsertRecord& insert : bus.inserts)
            ids.push_back(insert.id);
        ctx.reply["insertIds"] = std::move(ids);
    }
    // The reply carries the count of sends made, not their ids.
    if (!pending.empty())
        ctx.reply["sends"] = pending.size();
    // The bus is moved in last, after its id has been copied into the sends and the reply.
    ctx.session.buses.push_back(std::move(bus));
    return true;
}

// Removing a bus also clears its id everywhere it is used. Any track or bus routed to it goes back
// to the master (empty output), and every send to it is erased.
bool removeBus(CommandContext& ctx) {
    const json* busId = ctx.params.string("busId");
    if (busId == nullptr)
        return ctx.fail(errors::kBadParams, ctx.row.name + std::string(msg::kRequiresBusId));
    const std::string id = busId->get<std::string>();
    if (findBus(ctx.session, id) == nullptr)
        return ctx.fail(errors::kUnknownId, msg::kUnknownBusPrefix + id);

    ctx.recordUndo();
    // Whatever fed the bus goes to the master and keeps no send to it; its lanes stay.
    const auto detach = [&](auto& strip) {
        if (strip.output == id)
            strip.output.clear();
        std::erase_if(strip.sends, [&](const SendRecord& send) { return send.busId == id; });
    };
    // Both tracks and buses are detached, since either kind can route to the bus or send to it.
    // The bus itself is erased only afterwards.
    for (TrackRecord& track : ctx.session.tracks)
        detach(track);
    for (BusRecord& bus : ctx.session.buses)
        detach(bus);
    std::erase_if(ctx.session.buses, [&](const BusRecord& bus) { return bus.id == id; });
    return true;
}

// Creates a send from a track or bus to a bus, or updates the existing one.
bool setSend(CommandContext& ctx) {
    SendTarget target;
    if (!lookupSendTarget(ctx, target))
        return false;
    const json* gain = ctx.params.number("gain");
    if (gain == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetSendGainRequires);
    // Only a bus source can close a loop. A send from bus A to bus B is refused when busReaches
    // finds a path from B back to A.
    if (target.sourceBus != nullptr && busReaches(ctx.session, target.busId, target.sourceBus->id))
        return ctx.fail(errors::kForbidden, msg::kFeedback);
    std::vector<SendRecord>& sends = *target.sends;
    const bool exists = hasSendTo(sends, target.busId);
    // The send limit applies only when a new send would be added. Updating one of 16 existing
    // sends still passes.
    if (!exists && sends.size() >= kMaxSends)
        return ctx.fail(errors::kForbidden, msg::kSendLimit);
    sends.reserve(sends.size() + 1); // so the append below cannot fail

    ctx.recordUndo();
    const json* preFader = ctx.params.boolean("preFader");
    if (!exists) {
        sends.push_back(SendRecord{target.busId, gainFrom(*gain), preFader != nullptr && preFader->get<bool>()});
        return true;
    }
    // `exists` was true, so the search finds a send. An existing send keeps its preFader unless
    // the request gives one, while a new send defaults to false.
    SendRecord& send = *std::find_if(sends.begin(), sends.end(),
                                     [&](const SendRecord& s) { return s.busId == target.busId; });
    send.gain = gainFrom(*gain);
    if (preFader != nullptr)
        send.preFader = preFader->get<bool>();
    return true;
}

// Succeeds and records an undo step whether or not a send from the source to the bus exists.
bool removeSend(CommandContext& ctx) {
    SendTarget target;
    if (!lookupSendTarget(ctx, target))
        return false;
    ctx.recordUndo();
    std::erase_if(*target.sends, [&](const SendRecord& send) { return send.busId == target.busId; });
    return true;
}

// Output names are keyed by the even base channel of a pair, from 0 to 14. An empty name removes
// the entry.
bool setOutputPathName(CommandContext& ctx) {
    int base = 0;
    std::string name;
    if (!readPathName(ctx, "base", 2, 14, msg::kOutputPathBase, msg::kOutputPathName, base, name))
        return false;
    ctx.recordUndo();
    setPathName(ctx.session.outputPaths, &OutputPathRecord::base, base, std::move(name));
    return true;
}

// Input names are keyed by single channel, from 0 to 63. An empty name removes the entry.
bool setInputPathName(CommandContext& ctx) {
    int channel = 0;
    std::string name;
    if (!readPathName(ctx, "channel", 1, 63, msg::kInputPathChannel, msg::kInputPathName, channel, name))
        return false;
    ctx.recordUndo();
    setPathName(ctx.session.inputPaths, &InputPathRecord::channel, channel, std::move(name));
    return true;
}

} // namespace quenlar::engine

#include "engine/freeze/TrackFreeze.h"

#include "bridge/ErrorCodes.h"
#include "engine/freeze/FreezeMessages.h"
#include "engine/model/AudioAsset.h"
#include "engine/offline/FloatWavWriter.h"
#include "engine/offline/OfflineMixer.h"
#include "engine/offline/PluginWatch.h"
#include "engine/offline/RenderRange.h"
#include "engine/platform/FileReplacement.h"
#include "engine/render/GraphSnapshot.h"

#include <cstdio>

namespace quenlar::engine {
namespace {

constexpr int kFreezeBlock = 4096;

// The track named by `trackId`, or null after refusing.
TrackRecord* checkedTrack(CommandContext& ctx) {
    const json* id = ctx.params.string("trackId");
    if (!ctx.params.raw().is_object() || id == nullptr) {
        ctx.fail(errors::kBadParams, ctx.row.name + std::string(freeze_msg::kRequiresTrackId));
        return nullptr;
    }
    TrackRecord* track = findTrack(ctx.session, id->get<std::string>());
    if (track == nullptr)
        ctx.fail(errors::kUnknownId, freeze_msg::kUnknownTrack);
    return track;
}

// A graph of the one track's own chain: its clips, instrument and inserts, and
// nothing after them. The track reaches the main pair at unity, unpanned, with
// no sends, buses, master chain, automation, mute, solo or chain suspension,
// so the mix of this graph is the track's signal after its last insert. Every
// insert runs without a key input. The track keeps the read-ahead of its whole
// route: its chain then sees the same input from the same start as in the mix,
// and the file runs that far ahead of the timeline, which the route's latency
// takes back when the frozen track (read without read-ahead) plays through it.
std::shared_ptr<const GraphSnapshot> chainOnlyGraph(const GraphSnapshot& full, const RenderTrack& source) {
    auto graph = std::make_shared<GraphSnapshot>();
    graph->plugins = full.plugins;
    graph->timeline = full.timeline;
    RenderTrack track = source;
    track.gain = 1.0f;
    track.pan = 0.0f;
    track.panL = -1.0f;
    track.panR = 1.0f;
    track.gainCurve.reset();
    track.panCurve.reset();
    track.panLCurve.reset();
    track.panRCurve.reset();
    track.mute = false;
    track.solo = false;
    track.outBus = -1;
    track.hwPair = -1;
    track.sends.clear();
    track.insertKeySources.clear();
    track.insertKeyDelays.clear();
    track.keyDelaysFed.clear();
    track.liveMidiInput = false;
    track.inputChannel = -1;
    track.ramp.reset();
    track.suspend.reset();
    graph->tracks.push_back(std::move(track));
    return graph;
}

} // namespace

bool unfreezeTrack(CommandContext& ctx) {
    TrackRecord* track = checkedTrack(ctx);
    if (track == nullptr)
        return false;
    if (!track->frozen)
        return ctx.fail(errors::kForbidden, freeze_msg::kNotFrozen);
    ctx.recordUndo();
    track->frozen = false;
    track->frozenPath.clear();
    return true;
}

namespace {

// The freeze itself: checks, the render, the undo entry and the frozen mark.
bool freeze(CommandContext& ctx) {
    TrackRecord* track = checkedTrack(ctx);
    if (track == nullptr)
        return false;
    if (track->frozen)
        return ctx.fail(errors::kForbidden, freeze_msg::kAlreadyFrozen);
    const json* outDir = ctx.params.string("outDir");
    if (outDir == nullptr)
        return ctx.fail(errors::kBadParams, freeze_msg::kRequiresOutDir);
    const std::int64_t end = sessionEndSample(ctx.session);
    if (end == 0)
        return ctx.fail(errors::kForbidden, freeze_msg::kNothingToFreeze);
    // The file covers the timeline from 0 to the session's end.
    if (const char* refusal = renderRangeRefusal(0, end))
        return ctx.fail(errors::kForbidden, refusal);
    // The folder must be one (or not exist yet); the file is checked as it is opened.
    if (checkOutputFolder(outDir->get<std::string>()) != FileReplacement::Status::ok)
        return ctx.fail(errors::kWriteFailed, freeze_msg::kCannotWritePrefix + outDir->get<std::string>());

    const std::shared_ptr<const GraphSnapshot> full = ctx.services.buildFreshGraph();
    const RenderTrack* source = nullptr;
    for (const RenderTrack& t : full->tracks)
        if (t.id == track->id)
            source = &t;
    if (source == nullptr)
        return ctx.fail(errors::kUnknownId, freeze_msg::kMissingFromGraph);

    const std::string path = outDir->get<std::string>() + "/" + ctx.newId("frozen") + ".wav";
    FloatWavWriter file;
    switch (file.open(path, ctx.session.sampleRate)) {
    case FloatWavWriter::Opened::cannotOpen:
        return ctx.fail(errors::kWriteFailed, freeze_msg::kCannotWritePrefix + path);
    case FloatWavWriter::Opened::cannotCreateWriter:
        file.discard();
        return ctx.fail(errors::kWriteFailed, freeze_msg::kCannotCreateWavWriter);
    case FloatWavWriter::Opened::ok:
        break;
    }
    // Streamed in blocks: memory stays the same for any session length.
    const std::shared_ptr<const GraphSnapshot> chain = chainOnlyGraph(*full, *source);
    OfflineMixer mixer(chain, kFreezeBlock, nullptr);
    mixer.prerollAs(*full, static_cast<std::size_t>(source - full->tracks.data()));
    if (!file.render(mixer, 0, end, nullptr) || !file.finish()) {
        file.discard();
        // A plugin of the track that stopped working leaves no frozen file.
        if (const PluginOrigin* failed = mixer.failedPlugin()) {
            refuseFailedPlugin(*failed, ctx.code, ctx.message);
            return false;
        }
        return ctx.fail(errors::kWriteFailed, freeze_msg::kCannotWritePrefix + path);
    }
    // The snapshot builder finds the frozen track's audio in the asset cache. A
    // file that does not read back whole is no render of the track.
    std::string loadCode, loadMessage;
    const std::shared_ptr<const AudioAsset> asset = ctx.services.loadAsset(path, loadCode, loadMessage);
    if (!asset || asset->numFrames() != end || asset->numChannels() != 2) {
        std::remove(path.c_str());
        return ctx.fail(errors::kWriteFailed, freeze_msg::kCannotWritePrefix + path);
    }

    ctx.recordUndo();
    track->frozen = true;
    track->frozenPath = path;
    ctx.reply["frozenPath"] = path;
    ctx.reply["leftOutPlugins"] = leftOutPlugins(*chain, false);
    return true;
}

} // namespace

// The render runs the track's sandboxed plugins in instances of its own, as
// offline renders do; blocks they let pass unprocessed are reported after it.
bool freezeTrack(CommandContext& ctx) {
    const std::uint64_t misses = ctx.services.sandboxMisses();
    const bool applied = freeze(ctx);
    ctx.services.warnSandboxMisses(misses, "session.freezeTrack");
    return applied;
}

} // namespace quenlar::engine

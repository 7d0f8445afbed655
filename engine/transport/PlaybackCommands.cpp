/*
 * Handlers that write the transport's run state, playhead and loop atomics, then answer the
 * transport state. stop hands over to finishRecording, which writes its own reply when a recording
 * was running, so only one reply is built.
 */
#include "engine/transport/PlaybackCommands.h"

#include "bridge/ErrorCodes.h"
#include "engine/command/EngineControl.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/operations/TransportState.h"
#include "engine/render/Transport.h"
#include "engine/transport/RecordingCommands.h"
#include "engine/transport/TransportMessages.h"

#include <algorithm>

namespace quenlar::engine {

bool play(CommandContext& ctx) {
    ctx.engine().transport().run.play();
    replyTransportState(ctx);
    return true;
}

bool stop(CommandContext& ctx) {
    ctx.engine().transport().run.stop();
    // finishRecording returns false when neither audio nor MIDI was recording; only then does stop
    // reply here.
    if (!finishRecording(ctx))
        replyTransportState(ctx);
    return true;
}

bool locate(CommandContext& ctx) {
    const auto position = ctx.params.saturatedInt64("positionSamples");
    if (!position)
        return ctx.fail(errors::kBadParams, transport_msg::kLocateRequires);
    // Held to [0, kMaxSamplePosition]; -500 becomes 0.
    ctx.engine().transport().position.store(std::clamp<std::int64_t>(*position, 0, kMaxSamplePosition),
                                            std::memory_order_release);
    replyTransportState(ctx);
    return true;
}

bool setLoop(CommandContext& ctx) {
    const json* enabled = ctx.params.boolean("enabled");
    const auto start = ctx.params.saturatedInt64("startSample");
    const auto end = ctx.params.saturatedInt64("endSample");
    if (enabled == nullptr || !start || !end)
        return ctx.fail(errors::kBadParams, transport_msg::kSetLoopRequires);
    // Clamped so that loop arithmetic on the audio thread cannot overflow.
    const std::int64_t s = clampPosition(*start);
    const std::int64_t e = clampPosition(*end);
    TransportLoop& loop = ctx.engine().transport().loop;
    loop.start.store(std::max<std::int64_t>(0, s), std::memory_order_release);
    // An end at or before start collapses the loop to zero length and disables it. For example,
    // start 1000 and end 400 store 1000, 1000 and enabled false, whatever "enabled" asked for.
    loop.end.store(e > s ? e : s, std::memory_order_release);
    loop.enabled.store(e > s && enabled->get<bool>(), std::memory_order_release);
    replyTransportState(ctx);
    return true;
}

bool getTransportState(CommandContext& ctx) {
    replyTransportState(ctx);
    return true;
}

} // namespace quenlar::engine

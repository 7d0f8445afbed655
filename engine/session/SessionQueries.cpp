// The session reads of the front end's views: a clip's waveform overview, what
// audio files hold, the built-in processors and an insert's meter. None changes
// anything.

#include "bridge/ErrorCodes.h"
#include "engine/command/EngineControl.h"
#include "engine/dsp/DspCatalog.h"
#include "engine/dsp/IDsp.h"
#include "engine/offline/ClipPeaks.h"
#include "engine/session/SessionCommands.h"
#include "engine/session/SessionMessages.h"

namespace quenlar::engine {
namespace {

// A read that answers its whole reply or sets a refusal's code and message.
bool replyOrFail(CommandContext& ctx, json reply, const std::string& code, std::string& message) {
    if (!code.empty())
        return ctx.fail(code.c_str(), std::move(message));
    ctx.reply = std::move(reply);
    return true;
}

} // namespace

bool getClipPeaks(CommandContext& ctx) {
    std::string code, message;
    json peaks = clipPeaks(ctx.session, ctx.params.raw(), code, message);
    return replyOrFail(ctx, std::move(peaks), code, message);
}

// Unlocked frame: reads only the files.
bool probeAudioFiles(CommandContext& ctx) {
    std::string code, message;
    json files = ctx.engine().probeAudioFiles(ctx.params.raw(), code, message);
    return replyOrFail(ctx, std::move(files), code, message);
}

// Unlocked frame: built afresh from the processors' own parameter tables; reads
// no session state and cannot fail.
bool getProcessorCatalog(CommandContext& ctx) {
    ctx.reply = dspCatalogJson();
    return true;
}

bool getInsertMeter(CommandContext& ctx) {
    const json* insertId = ctx.params.string("insertId");
    if (insertId == nullptr)
        return ctx.fail(errors::kBadParams, session_msg::kGetInsertMeterRequires);
    const std::shared_ptr<IDsp> processor = ctx.services.existingProcessor(insertId->get<std::string>());
    if (!processor)
        return ctx.fail(errors::kUnknownId, session_msg::kUnknownInsertNotActive);
    json meter = processor->meter();
    if (!meter.is_null())
        ctx.reply = std::move(meter);
    return true;
}

} // namespace quenlar::engine

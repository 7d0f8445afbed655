/*
 * Checks a requested instrument type before a track gets it. Built-in types are tried by making a
 * throwaway processor, which supplies their default params. "plugin:" types are either checked
 * against the plugin database, when loads run in the background, or made at once.
 */
#include "engine/operations/InstrumentSetup.h"

#include "bridge/ErrorCodes.h"
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/operations/OperationMessages.h"

namespace quenlar::engine {

bool builtInInstrumentParams(CommandContext& ctx, const std::string& instrument, json& params) {
    // rfind with position 0 is a prefix test; empty and plugin values are left to
    // preparePluginInstrument.
    if (instrument.empty() || instrument.rfind("plugin:", 0) == 0)
        return true;
    const std::shared_ptr<IDsp> fresh = createDsp(instrument);
    if (!fresh || !fresh->isInstrument())
        return ctx.fail(errors::kForbidden, operations_msg::kInstrumentType);
    params = fresh->params();
    return true;
}

bool preparePluginInstrument(CommandContext& ctx, const std::string& key, const std::string& instrument,
                             std::shared_ptr<IDsp>& made) {
    if (instrument.rfind("plugin:", 0) != 0)
        return true;
    // 7 is the length of "plugin:", so identifier is what follows the prefix.
    const std::string identifier = instrument.substr(7);
    if (ctx.services.asyncPluginLoads()) {
        if (!ctx.services.pluginKnown(identifier))
            return ctx.fail(errors::kPluginInstrument, errors::msg::kPluginNotInDatabase + identifier);
        return true;
    }
    // The record carries the live key as its id and the full "plugin:" type string.
    InsertRecord record;
    record.id = key;
    record.type = instrument;
    std::string error;
    made = ctx.services.makeProcessor(record, error);
    if (!made)
        return ctx.fail(errors::kPluginInstrument, operations_msg::kCannotInstantiateInstrument + error);
    return true;
}

} // namespace quenlar::engine

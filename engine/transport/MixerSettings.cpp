/*
 * Command handlers that read and check their JSON params, then store the new value in the engine's
 * transport, either in its settings or in atomics that are read outside the command thread. Every
 * check runs before anything is stored, so a failing call changes nothing. Solo mode, low-latency
 * monitoring and automation modes are graph-build options, so their handlers call publish() after
 * storing. The metronome and automation-write handlers do not publish.
 */
#include "engine/transport/MixerSettings.h"

#include "bridge/ErrorCodes.h"
#include "engine/command/EngineControl.h"
#include "engine/operations/TransportState.h"
#include "engine/render/Transport.h"
#include "engine/transport/TransportMessages.h"

#include <algorithm>
#include <iterator>

namespace quenlar::engine {
namespace {

// Returns the position of `name` in kMetronomeSounds, which is the number metronome.sound stores,
// or -1 when the name is not listed.
int soundIndex(const std::string& name) {
    for (int i = 0; i < static_cast<int>(std::size(kMetronomeSounds)); ++i)
        if (name == kMetronomeSounds[i])
            return i;
    return -1;
}

} // namespace

bool setSoloMode(CommandContext& ctx) {
    const json* mode = ctx.params.string("mode");
    if (mode == nullptr)
        return ctx.fail(errors::kBadParams, transport_msg::kSetSoloModeRequires);
    const std::string& value = mode->get_ref<const std::string&>();
    // A missing mode is kBadParams, but a string other than these three is kForbidden.
    if (value != "sip" && value != "afl" && value != "pfl")
        return ctx.fail(errors::kForbidden, transport_msg::kSoloModeValues);
    ctx.engine().transport().settings.soloMode = value;
    ctx.engine().publish();
    replyTransportState(ctx);
    ctx.reply["soloMode"] = value;
    return true;
}

bool setLowLatencyMonitor(CommandContext& ctx) {
    const json* enabled = ctx.params.boolean("enabled");
    if (enabled == nullptr)
        return ctx.fail(errors::kBadParams, transport_msg::kSetLowLatencyRequires);
    std::atomic<bool>& monitor = ctx.engine().transport().lowLatencyMonitor;
    monitor.store(enabled->get<bool>());
    ctx.engine().publish();
    replyTransportState(ctx);
    // The reply echoes the value read back from the atomic.
    ctx.reply["lowLatencyMonitor"] = monitor.load();
    return true;
}

bool setMetronome(CommandContext& ctx) {
    const json* enabled = ctx.params.boolean("enabled");
    const json* gain = ctx.params.number("gain");
    const json* sound = ctx.params.string("sound");
    const json* preview = ctx.params.boolean("preview");
    // A false preview counts as absent, so a call whose only param is preview:false fails the
    // "requires" check.
    if (preview != nullptr && !preview->get<bool>())
        preview = nullptr;
    if (enabled == nullptr && gain == nullptr && sound == nullptr && preview == nullptr)
        return ctx.fail(errors::kBadParams, transport_msg::kSetMetronomeRequires);
    // Without a sound the index is 0; it is never stored, because the sound store below is
    // guarded.
    const int index = sound != nullptr ? soundIndex(sound->get<std::string>()) : 0;
    if (index < 0)
        return ctx.fail(errors::kBadParams, transport_msg::kMetronomeSoundValues);
    // Every accepted call rebuilds the beat grid, so the clicks never follow a stale one.
    Transport& transport = ctx.engine().transport();
    transport.updateClickTiming(ctx.session);
    TransportMetronome& metronome = transport.metronome;
    if (gain != nullptr)
        metronome.gain.store(static_cast<float>(std::clamp(gain->get<double>(), 0.0, 2.0)),
                             std::memory_order_release);
    if (sound != nullptr)
        metronome.sound.store(index, std::memory_order_release);
    if (enabled != nullptr)
        metronome.enabled.store(enabled->get<bool>(), std::memory_order_release);
    if (preview != nullptr)
        metronome.previewPosition.store(0, std::memory_order_release);
    replyTransportState(ctx);
    return true;
}

bool setAutomationWrite(CommandContext& ctx) {
    const json* enabled = ctx.params.boolean("enabled");
    if (enabled == nullptr)
        return ctx.fail(errors::kBadParams, transport_msg::kSetAutomationWriteRequires);
    // Stored without publish(), unlike the other graph-affecting settings.
    ctx.engine().transport().settings.automationWrite = enabled->get<bool>();
    replyTransportState(ctx);
    return true;
}

bool setAutomationMode(CommandContext& ctx) {
    const json* ownerId = ctx.params.string("ownerId");
    const json* mode = ctx.params.string("mode");
    if (ownerId == nullptr || mode == nullptr)
        return ctx.fail(errors::kBadParams, transport_msg::kSetAutomationModeRequires);
    const std::string& owner = ownerId->get_ref<const std::string&>();
    // The owner check runs before the mode check, so an unknown owner with a bad mode reports
    // kUnknownId.
    if (findTrack(ctx.session, owner) == nullptr && findBus(ctx.session, owner) == nullptr)
        return ctx.fail(errors::kUnknownId, std::string(transport_msg::kUnknownAutomationOwnerPrefix) + owner);
    std::map<std::string, int>& modes = ctx.engine().transport().settings.automationModes;
    const std::string& value = mode->get_ref<const std::string&>();
    if (value == "write")
        modes[owner] = kAutomationModeWrite;
    else if (value == "read")
        modes.erase(owner);
    else if (value == "off")
        modes[owner] = kAutomationModeOff;
    else
        return ctx.fail(errors::kBadParams, transport_msg::kAutomationModeValues);
    ctx.engine().publish();
    replyTransportState(ctx);
    return true;
}

} // namespace quenlar::engine

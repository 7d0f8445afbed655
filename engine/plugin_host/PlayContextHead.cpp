// Processing thread (getPosition is called from inside processBlock): no lock, no allocation.
#include "engine/plugin_host/PlayContextHead.h"

#include <cmath>

namespace quenlar::engine {
namespace {

// The context of the block this thread is processing, or null.
thread_local const PlayContext* current = nullptr;

} // namespace

PlayContextHead::Scope::Scope(const PlayContext& context) noexcept : previous(current) { current = &context; }

PlayContextHead::Scope::~Scope() { current = previous; }

juce::Optional<juce::AudioPlayHead::PositionInfo> PlayContextHead::getPosition() const {
    const PlayContext* c = current;
    if (c == nullptr)
        return {};
    PositionInfo info;
    info.setBpm(c->tempo);
    info.setTimeSignature(TimeSignature{c->numerator, c->denominator});
    info.setTimeInSamples(c->positionSamples);
    info.setTimeInSeconds(c->sampleRate > 0.0 ? static_cast<double>(c->positionSamples) / c->sampleRate : 0.0);
    info.setPpqPosition(c->positionQuarters);
    info.setPpqPositionOfLastBarStart(c->barStartQuarters);
    info.setBarCount(static_cast<juce::int64>(
        std::floor(c->barStartQuarters / (c->numerator * 4.0 / std::max(c->denominator, 1)) + 0.5)));
    info.setIsPlaying(c->playing);
    info.setIsRecording(c->recording);
    info.setIsLooping(c->looping);
    if (c->looping)
        info.setLoopPoints(LoopPoints{c->loopStartQuarters, c->loopEndQuarters});
    return info;
}

PlayContextHead& playContextHead() {
    static PlayContextHead head;
    return head;
}

void writeShmContext(ShmProcessContext& out, const PlayContext& c) noexcept {
    out.sampleRate = c.sampleRate;
    out.tempo = c.tempo;
    out.positionQuarters = c.positionQuarters;
    out.barStartQuarters = c.barStartQuarters;
    out.loopStartQuarters = c.loopStartQuarters;
    out.loopEndQuarters = c.loopEndQuarters;
    out.positionSamples = c.positionSamples;
    out.numerator = c.numerator;
    out.denominator = c.denominator;
    out.flags = kShmContextValid | (c.playing ? kShmPlaying : 0u) | (c.recording ? kShmRecording : 0u) |
                (c.looping ? kShmLooping : 0u);
    out.reserved = 0;
}

PlayContext readShmContext(const ShmProcessContext& in) noexcept {
    PlayContext c;
    if ((in.flags & kShmContextValid) == 0)
        return c;
    // Written by the other process: only values that make sense are taken.
    const auto finite = [](double v, double fallback) { return std::isfinite(v) ? v : fallback; };
    c.sampleRate = in.sampleRate > 0.0 && std::isfinite(in.sampleRate) ? in.sampleRate : c.sampleRate;
    c.tempo = in.tempo > 0.0 && std::isfinite(in.tempo) ? in.tempo : c.tempo;
    c.positionQuarters = finite(in.positionQuarters, 0.0);
    c.barStartQuarters = finite(in.barStartQuarters, 0.0);
    c.loopStartQuarters = finite(in.loopStartQuarters, 0.0);
    c.loopEndQuarters = finite(in.loopEndQuarters, 0.0);
    c.positionSamples = in.positionSamples;
    c.numerator = in.numerator >= 1 ? in.numerator : 4;
    c.denominator = in.denominator >= 1 ? in.denominator : 4;
    c.playing = (in.flags & kShmPlaying) != 0;
    c.recording = (in.flags & kShmRecording) != 0;
    c.looping = (in.flags & kShmLooping) != 0;
    return c;
}

} // namespace quenlar::engine

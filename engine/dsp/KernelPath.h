#pragma once
// The two compiled forms of the processors' inner loops, and the choice between them.

#include <utility>
//
// Every processor's block loop is compiled twice: once for the x86-64 baseline and
// once for CPUs with AVX2 and fused multiply-add instructions, where std::fma is
// one instruction instead of a call into the maths library and loops vectorise
// on 256-bit registers. The library is built with -ffp-contract=off, so neither
// form fuses anything the code does not ask for, and a fused multiply-add is
// correctly rounded whichever way it is computed: both forms give the same
// results bit for bit. The faster form a CPU supports is chosen on first use.

namespace quenlar::engine {

enum class KernelPath { Baseline, Fma };

// Any thread, real-time safe (a relaxed atomic load; the CPU is probed once on
// first use, without locks or allocation): the form process calls run.
KernelPath kernelPath();

// Whether this CPU can run KernelPath::Fma (AVX2 and FMA).
bool cpuSupportsFma();

// Tests and benchmarks, while no processor runs: makes later calls take `path`.
// Returns false, changing nothing, for KernelPath::Fma on a CPU without it.
bool chooseKernelPath(KernelPath path);

// Back to the fastest form the CPU supports.
void chooseBestKernelPath();

} // namespace quenlar::engine

// Marks a function compiled for the Fma form. Functions it calls that are inlined
// into it are compiled for that form too.
#define QUENLAR_FMA_KERNEL __attribute__((target("avx2,fma")))

// Marks the shared body of both forms: always inlined, so each form gets its own copy.
#define QUENLAR_KERNEL_BODY [[gnu::always_inline]] inline

// Declares, inside a processor class, the two compiled forms of its block loop
// and the body they share (processBlock); QUENLAR_DEFINE_PROCESS defines process.
#define QUENLAR_DECLARE_KERNELS                                                      \
    void processBlock(float* const* channels, int numChannels, int numSamples);      \
    void processBaseline(float* const* channels, int numChannels, int numSamples);   \
    void processFma(float* const* channels, int numChannels, int numSamples)

// Defines Class::process as the dispatch to the two forms of Class::processBlock,
// which must be defined before it (with QUENLAR_KERNEL_BODY) in the same file.
#define QUENLAR_DEFINE_PROCESS(Class)                                                        \
    void Class::processBaseline(float* const* channels, int numChannels, int numSamples) {   \
        processBlock(channels, numChannels, numSamples);                                     \
    }                                                                                        \
    QUENLAR_FMA_KERNEL void Class::processFma(float* const* channels, int numChannels, int numSamples) { \
        processBlock(channels, numChannels, numSamples);                                     \
    }                                                                                        \
    void Class::process(float* const* channels, int numChannels, int numSamples) {           \
        if (kernelPath() == KernelPath::Fma)                                                 \
            processFma(channels, numChannels, numSamples);                                   \
        else                                                                                 \
            processBaseline(channels, numChannels, numSamples);                              \
    }

namespace quenlar::engine {

// The two compiled forms of a free function's body (a QUENLAR_KERNEL_BODY
// function, given as `Body`) and the call of the form kernelPath() chooses:
// inKernelForm<body>(arguments).
template <auto Body, class... Args>
decltype(auto) baselineForm(Args&&... args) {
    return Body(std::forward<Args>(args)...);
}

template <auto Body, class... Args>
QUENLAR_FMA_KERNEL decltype(auto) fmaForm(Args&&... args) {
    return Body(std::forward<Args>(args)...);
}

template <auto Body, class... Args>
decltype(auto) inKernelForm(Args&&... args) {
    if (kernelPath() == KernelPath::Fma)
        return fmaForm<Body>(std::forward<Args>(args)...);
    return baselineForm<Body>(std::forward<Args>(args)...);
}

} // namespace quenlar::engine

// The same for an instrument's processMidi and its body processBlock.
#define QUENLAR_DECLARE_MIDI_KERNELS                                                                     \
    void processBlock(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,    \
                      int numEvents);                                                                    \
    void processBaseline(float* const* channels, int numChannels, int numSamples,                       \
                         const MidiEventCompact* events, int numEvents);                                 \
    void processFma(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,      \
                    int numEvents)

#define QUENLAR_DEFINE_PROCESS_MIDI(Class)                                                               \
    void Class::processBaseline(float* const* channels, int numChannels, int numSamples,                \
                                const MidiEventCompact* events, int numEvents) {                         \
        processBlock(channels, numChannels, numSamples, events, numEvents);                             \
    }                                                                                                    \
    QUENLAR_FMA_KERNEL void Class::processFma(float* const* channels, int numChannels, int numSamples,  \
                                              const MidiEventCompact* events, int numEvents) {           \
        processBlock(channels, numChannels, numSamples, events, numEvents);                             \
    }                                                                                                    \
    void Class::processMidi(float* const* channels, int numChannels, int numSamples,                    \
                            const MidiEventCompact* events, int numEvents) {                             \
        if (kernelPath() == KernelPath::Fma)                                                             \
            processFma(channels, numChannels, numSamples, events, numEvents);                           \
        else                                                                                             \
            processBaseline(channels, numChannels, numSamples, events, numEvents);                      \
    }

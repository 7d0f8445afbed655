#pragma once
// The offline note chase (a job's thread, before its first block; allocates).

#include <cstdint>

namespace quenlar::engine {

// How long one of an instrument's voices sounds for a note: samples from its
// note-on until a note-on finds that voice free again, when the note-off
// comes `held` samples after the note-on (IDsp::kSoundsOn: none comes) and no
// other note takes the voice. Each instrument answers from its own envelope
// arithmetic.
class NoteSound {
public:
    // Bounds that hold for every note of these inputs: least <= exact <= most.
    struct Span {
        std::int64_t least = 0;
        std::int64_t most = 0;
    };

    virtual ~NoteSound() = default;
    // Cheap bounds of exact(note, held).
    virtual Span span(int note, std::int64_t held) = 0;
    // The length itself; may step the voice's envelope through the whole note.
    virtual std::int64_t exact(int note, std::int64_t held) = 0;
};

} // namespace quenlar::engine

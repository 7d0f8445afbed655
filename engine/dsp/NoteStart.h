#pragma once

#include <cstdint>

namespace quenlar::engine {

// One note-on an instrument was given before a job's start, for the offline
// note chase: where it came, its note number, and how long after it the
// note-off that releases it came (IDsp::kSoundsOn when none came).
struct NoteStart {
    std::int64_t sample = 0;
    int number = 0;
    std::int64_t held = 0;
};

} // namespace quenlar::engine

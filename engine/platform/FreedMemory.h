#pragma once
// Giving memory the allocator keeps after frees back to the system. glibc's
// malloc keeps freed blocks below its mapping threshold (which grows with the
// largest block ever freed) in its heaps, so after a session lets go of its
// records the process would stay as large as before. Main thread only, never
// on the audio thread (it walks and locks the allocator's arenas).

namespace quenlar::engine {

// Returns the free memory of every malloc arena to the system (the pages of
// free blocks inside a heap included). Costs a walk over the arenas: call it
// after a large release (a cleared or replaced session), not per edit.
void returnFreedMemory();

} // namespace quenlar::engine

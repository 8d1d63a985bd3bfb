#pragma once
// The allocator's resident memory across recordings. glibc gives every thread
// that allocates an arena of its own (up to eight per core) and keeps what is
// freed there resident for reuse; each recording starts threads of its own, so
// without a bound a launch ratchets up by an arena's worth per recording until
// the limit is reached.

namespace tv::platform {

// Two arenas for the whole process (the main one and one that the other
// threads share). Call first thing in main, before any thread starts. The
// program's threads allocate little and never in an audio callback, so they do
// not contend for the shared arena.
void bound_malloc_arenas() noexcept;

// Gives the free pages of every arena back to the system. Called when a
// recording has ended and its buffers are gone, off the audio threads.
void release_free_memory() noexcept;

}  // namespace tv::platform

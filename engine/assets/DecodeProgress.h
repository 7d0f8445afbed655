#pragma once
// Signs of life from a decode in progress: the decoders' file reads and the
// writes of decoded samples tell a listener that the work moves on. Only the
// checker's child listens (it passes each sign on, at most a few a second, so
// that a decode that stops moving is told from a long one); elsewhere no
// listener is set and a sign costs one atomic load.
// Any thread; the listener is set once, before the decode starts.

namespace quenlar::engine {

class DecodeProgress {
public:
    using Listener = void (*)();
    static void setListener(Listener listener) noexcept;
    // The decode read from its file or wrote samples.
    static void note() noexcept;
};

} // namespace quenlar::engine

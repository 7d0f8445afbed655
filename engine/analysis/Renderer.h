#pragma once
// Renders an analysis graph block by block. Main thread, under the analysis
// render mutex; the graph is never published to the audio thread.

#include <cstdint>
#include <memory>
#include <vector>

namespace quenlar::engine {

struct GraphSnapshot;

class Renderer {
public:
    static constexpr int kBlock = 4096;

    explicit Renderer(std::shared_ptr<const GraphSnapshot> graph);

    // Mixes n (1..kBlock) samples of the graph at timeline `position` into
    // left() and right(), serially on the calling thread.
    void render(std::int64_t position, int n);
    const float* left() const { return left_.data(); }
    const float* right() const { return right_.data(); }

private:
    std::shared_ptr<const GraphSnapshot> graph_;
    std::vector<float> left_, right_;
    std::vector<float> strips_;         // one stereo pair per track and bus, at least one
    std::vector<float*> stripChannels_; // left, right of each pair
    std::vector<float* const*> slots_;  // per pair, its two channels
};

} // namespace quenlar::engine

#pragma once
// A run of consecutive blocks handed to one processor at once (offline
// renders): each block with its channels, its transport state and the
// parameter changes that come right before it.

#include "engine/dsp/PlayContext.h"

#include <string>

namespace quenlar::engine {

struct BlockRunParam {
    const std::string* name;
    float value;
};

struct BlockRunBlock {
    float* const* channels;
    int numSamples;
    PlayContext play;
    int paramEnd; // its changes: params[previous block's paramEnd (0 for the first) .. paramEnd)
};

} // namespace quenlar::engine

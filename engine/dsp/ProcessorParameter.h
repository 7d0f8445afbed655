#pragma once
// One parameter of a built-in processor type: name, range and default.

namespace quenlar::engine {

// Each built-in class holds a static constant table of these; the table also
// feeds the processor catalogue.
struct ParamSpec {
    const char* name; // case-sensitive
    float min;
    float max;
    float def;
};

} // namespace quenlar::engine

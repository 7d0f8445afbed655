#pragma once
// One fuzz target: the libFuzzer entry point, seed inputs, and the check that
// ends the run when an invariant breaks. Each target file defines both
// functions; the program is either libFuzzer (clang, QUENLAR_LIBFUZZER=ON) or
// the bounded random driver of BoundedDriver.cpp, which needs no clang.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Inputs the driver starts from and mutates.
std::vector<std::string> fuzzSeeds();

// Aborts with a message when an invariant does not hold: the fuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                                  \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            std::fprintf(stderr, "fuzz invariant failed at %s:%d: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                                      \
        }                                                                                                      \
    } while (false)

#include "engine/model/IdGenerator.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace quenlar::engine {
namespace {

// One generator for the whole process, seeded once from /dev/urandom on first
// use. Draws are not synchronised: callers hold the core mutex (or construct the core).
std::mt19937_64& idGenerator() {
    static std::mt19937_64 generator = [] {
        std::random_device device("/dev/urandom");
        return std::mt19937_64(static_cast<std::uint32_t>(device()));
    }();
    return generator;
}

} // namespace

std::string IdGenerator::next(const char* prefix) {
    const unsigned long long random48 = idGenerator()() & 0xFFFFFFFFFFFFull;
    const int serial = nextSerial++;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%012llx", random48);
    return std::string(prefix) + "-" + hex + "-" + std::to_string(serial);
}

} // namespace quenlar::engine

#pragma once
// Identifiers of session records and engine-written files: prefix, "-", 12
// lower-case hex digits of random bits, "-", the generator's next serial.
// Serials start at 1 and are never reused by one generator. Not synchronised:
// the engine core's generator is used with the core mutex held (or while the
// core is being constructed).

#include <string>

namespace quenlar::engine {

class IdGenerator {
public:
    std::string next(const char* prefix);

private:
    int nextSerial = 1; // never reset
};

} // namespace quenlar::engine

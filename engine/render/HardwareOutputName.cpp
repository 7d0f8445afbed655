/*
 * Parses output names of the form "hw:N", accepting only even N from 0 to 14, and flags any name
 * that starts with "hw:" but fails that test.
 */
#include "engine/render/HardwareOutputName.h"

namespace quenlar::engine {

int parseHwBase(const std::string& output) {
    if (output.size() < 4 || output.compare(0, 3, "hw:") != 0)
        return -1;
    int value = 0;
    for (std::size_t i = 3; i < output.size(); ++i) {
        const char c = output[i];
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        // Leaving as soon as the value passes 14 also keeps long digit runs from overflowing;
        // leading zeros still pass, so "hw:04" gives 4, while "hw:3" gives -1.
        if (value > 14)
            return -1;
    }
    return value % 2 == 0 ? value : -1;
}

bool isMalformedHwRoute(const std::string& output) {
    return output.compare(0, 3, "hw:") == 0 && parseHwBase(output) < 0;
}

} // namespace quenlar::engine

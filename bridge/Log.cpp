/*
 * Formats one JSON log record and writes it to standard error with raw write calls, retrying on
 * EINTR and continuing after partial writes.
 */
#include "bridge/Log.h"

#include "bridge/JsonText.h"

#include <cerrno>
#include <unistd.h>

namespace quenlar::bridge {

std::string formatLogLine(const std::string& component, const std::string& level, const std::string& msg) {
    json line = {{"component", component}, {"level", level}, {"msg", msg}};
    return dumpCompact(line) + "\n";
}

void writeLogLine(const std::string& component, const std::string& level, const std::string& msg) {
    std::string text;
    try {
        text = formatLogLine(component, level, msg);
    } catch (...) {
        return;
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write or any other error abandons the rest of the line.
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace quenlar::bridge

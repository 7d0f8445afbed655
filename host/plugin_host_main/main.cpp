// quenlar-plugin-host: probes plugin files (scan mode) and runs sandboxed
// plugin instances for the engine (serve mode), speaking frames on its
// standard input and output.

#include "bridge/Envelope.h"
#include "bridge/ErrorCodes.h"
#include "bridge/Frame.h"
#include "bridge/Log.h"
#include "engine/platform/ProcessStdio.h"
#include "host/plugin_host_main/ScanMode.h"
#include "host/serve/ServeLoop.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <unistd.h>

using namespace quenlar;

namespace {

void logLine(const char* level, const std::string& msg) { bridge::writeLogLine("plugin-host", level, msg); }

struct Options {
    enum class Mode { None, Serve, Scan } mode = Mode::None;
    std::string semaphore, scanFile, format;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (arg == "--serve")
            o.mode = Options::Mode::Serve;
        else if (arg == "--sem")
            o.semaphore = value();
        else if (arg == "--offline") {
            // Marks a host started for offline work, for process lists; it serves as any other.
        }
        else if (arg == "--scan-file") {
            o.mode = Options::Mode::Scan;
            o.scanFile = value();
        } else if (arg == "--format")
            o.format = value();
    }
    return o;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const Options options = parseOptions(argc, argv);
    if (options.mode == Options::Mode::None ||
        (options.mode == Options::Mode::Scan && (options.scanFile.empty() || options.format.empty()))) {
        logLine("error", "Usage: quenlar-plugin-host --serve [--sem <name>] | --scan-file <path> --format <fmt>");
        return 2;
    }
    if (options.mode == Options::Mode::Scan) {
        juce::ScopedJuceInitialiser_GUI juceInit;
        return host::runScanMode(options.scanFile, options.format);
    }
    const int framesFd = engine::claimStdoutForFrames();
    return host::runServe(options.semaphore, framesFd);
}

// ALSA's error text becomes JSON log lines: a report made through ALSA's own
// error hook and a real sequencer open (which fails on a machine without one)
// leave nothing on standard error but log lines.

#include "engine/platform/AlsaErrorLog.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Standard error, captured into a file while the function runs.
std::vector<std::string> stderrOf(void (*run)()) {
    const std::string path = ::testing::TempDir() + "alsa-stderr.txt";
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    FILE* capture = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(capture), STDERR_FILENO);
    run();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::fclose(capture);
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::remove(path.c_str());
    return lines;
}

TEST(AlsaErrorLog, AlsaReportsBecomeLogLines) {
    const std::vector<std::string> lines = stderrOf([] {
        quenlar::platform::routeAlsaErrorsToLog();
        snd_lib_error("seq_hw.c", 466, "snd_seq_hw_open", -ENOENT, "open %s failed", "/dev/snd/seq");
        snd_lib_error("conf.c", 9, "snd_config_load", 0, "%d bad lines", 3);
    });
    ASSERT_EQ(lines.size(), 2u);
    const nlohmann::json first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first, (nlohmann::json{{"component", "engine.main"}, {"level", "warning"},
                                     {"msg", "ALSA lib seq_hw.c:466:(snd_seq_hw_open) open /dev/snd/seq failed: "
                                             "No such file or directory"}}));
    EXPECT_EQ(nlohmann::json::parse(lines[1])["msg"], "ALSA lib conf.c:9:(snd_config_load) 3 bad lines");
}

int seqOpenResult = 0;

TEST(AlsaErrorLog, OpeningTheSequencerPrintsNoPlainText) {
    const std::vector<std::string> lines = stderrOf([] {
        quenlar::platform::routeAlsaErrorsToLog();
        snd_seq_t* seq = nullptr;
        seqOpenResult = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0);
        if (seqOpenResult == 0)
            snd_seq_close(seq);
    });
    // Without a sequencer ALSA reports the failed open.
    if (seqOpenResult != 0)
        EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(parsed.is_object());
        EXPECT_EQ(parsed["component"], "engine.main");
        EXPECT_EQ(parsed["msg"].get<std::string>().rfind("ALSA lib ", 0), 0u);
    }
}

} // namespace

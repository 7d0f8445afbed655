// A bounded random driver for a fuzz target, for builds without libFuzzer: runs
// the seeds, the files named on the command line (a corpus, or a crash to
// replay), then --runs inputs made by mutating seeds and earlier inputs with a
// seeded generator, so every run with the same arguments tries the same inputs.
//   <program> [--runs N] [--seed S] [--max-len BYTES] [file ...]
//   <program> --write-seeds DIR   (writes the seeds as files: a libFuzzer corpus)

#include "tests/fuzz/FuzzTarget.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace {

// Values that often sit on a boundary: sign bits, limits, lengths.
constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x04, 0x40, '"', '\\', '{', '}', '[', ']',
                                         ',', ':', '-', 'e', '0', '9'};

std::string mutate(std::string input, const std::vector<std::string>& pool, std::mt19937_64& rng,
                   std::size_t maxLen) {
    auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const int steps = 1 + static_cast<int>(below(8));
    for (int s = 0; s < steps; ++s) {
        switch (below(7)) {
        case 0: // flip a bit
            if (!input.empty())
                input[below(input.size())] ^= static_cast<char>(1u << below(8));
            break;
        case 1: // set a byte to a boundary value
            if (!input.empty())
                input[below(input.size())] = static_cast<char>(kInteresting[below(sizeof kInteresting)]);
            break;
        case 2: // random byte
            if (!input.empty())
                input[below(input.size())] = static_cast<char>(rng());
            break;
        case 3: { // erase a run
            if (input.empty())
                break;
            const std::size_t at = below(input.size());
            input.erase(at, 1 + below(std::min<std::size_t>(input.size() - at, 64)));
            break;
        }
        case 4: { // repeat a run
            if (input.empty())
                break;
            const std::size_t at = below(input.size());
            const std::string run = input.substr(at, 1 + below(32));
            input.insert(below(input.size() + 1), run.size() * (1 + below(4)) > 4096 ? run : run + run);
            break;
        }
        case 5: { // splice in part of another input
            const std::string& other = pool[below(pool.size())];
            if (other.empty())
                break;
            const std::size_t from = below(other.size());
            input.insert(below(input.size() + 1), other.substr(from, 1 + below(other.size() - from)));
            break;
        }
        default: { // overwrite 4 or 8 bytes with a boundary integer
            const std::uint64_t values[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFFFFFFFFFull,
                                            0x8000000000000000ull, ~0ull, 67108864, 67108865};
            const std::uint64_t v = values[below(std::size(values))];
            const std::size_t width = below(2) ? 4 : 8;
            if (input.size() >= width) {
                const std::size_t at = below(input.size() - width + 1);
                std::memcpy(input.data() + at, &v, width);
            }
            break;
        }
        }
    }
    if (input.size() > maxLen)
        input.resize(maxLen);
    return input;
}

int writeSeeds(const std::string& directory) {
    std::filesystem::create_directories(directory);
    int n = 0;
    for (const std::string& seed : fuzzSeeds())
        std::ofstream(std::filesystem::path(directory) / ("seed-" + std::to_string(n++)), std::ios::binary) << seed;
    return 0;
}

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

} // namespace

int main(int argc, char** argv) {
    long long runs = 10000;
    std::uint64_t seed = 1;
    std::size_t maxLen = 1 << 16;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::atoll(argv[++i]);
        else if (arg == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--write-seeds" && i + 1 < argc)
            return writeSeeds(argv[++i]);
        else if (arg == "--max-len" && i + 1 < argc)
            maxLen = static_cast<std::size_t>(std::atoll(argv[++i]));
        else
            files.push_back(arg);
    }

    std::vector<std::string> pool = fuzzSeeds();
    if (pool.empty())
        pool.emplace_back();
    for (const std::string& name : files) {
        std::ifstream in(name, std::ios::binary);
        pool.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t given = pool.size();
    const auto started = std::chrono::steady_clock::now();
    for (const std::string& input : pool)
        run(input);

    std::mt19937_64 rng(seed);
    const std::size_t keep = pool.size() + 256; // seeds stay; a window of recent inputs joins them
    for (long long n = 0; n < runs; ++n) {
        std::string input = mutate(pool[rng() % pool.size()], pool, rng, maxLen);
        run(input);
        if (pool.size() < keep)
            pool.push_back(std::move(input));
        else
            pool[pool.size() - 1 - static_cast<std::size_t>(rng() % 256)] = std::move(input);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%zu seeds and files, %lld mutated inputs, %.1f s\n", given, runs, seconds);
    return 0;
}

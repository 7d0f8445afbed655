// The floor a project load through the protocol is measured against: the file
// text parsed by nlohmann::json and the document written back as compact text,
// which is the least any engine built on that library does to read a project
// and answer with it. Prints the milliseconds of each round, one per line.
//
// Usage: project_text_floor FILE [ROUNDS]

#include "bridge/JsonText.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    for (int i = 0; i < rounds; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        const nlohmann::json doc = nlohmann::json::parse(text);
        const std::string out = quenlar::bridge::dumpCompact(doc);
        const auto end = std::chrono::steady_clock::now();
        if (out.empty())
            return 1;
        std::printf("%.3f\n", std::chrono::duration<double, std::milli>(end - begin).count());
    }
    return 0;
}

#pragma once
// Reading and writing a whole file's bytes, for tests that look at what the
// engine wrote or hand it a file of their own.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quenlar::test {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

} // namespace quenlar::test

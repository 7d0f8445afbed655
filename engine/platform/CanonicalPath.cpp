/*
 * Resolves a path with realpath, freeing its allocated result. When that fails, it falls back to
 * an absolute, lexically normalised path with trailing slashes removed.
 */
#include "engine/platform/CanonicalPath.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace quenlar::engine {

std::string canonicalPath(const std::string& path) {
    if (path.empty())
        return path;
    if (const std::unique_ptr<char, decltype(&std::free)> resolved{::realpath(path.c_str(), nullptr), &std::free})
        return resolved.get();
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(path), ec);
    // When even the absolute form cannot be made, the given path is normalised as it stands, so it
    // may stay relative.
    if (ec)
        absolute = fs::path(path);
    std::string text = absolute.lexically_normal().string();
    // A lone "/" is kept, while "/a/b/" becomes "/a/b".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace quenlar::engine

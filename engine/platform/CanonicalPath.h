#pragma once
// One spelling for every path of one file, so that what is kept by path (the
// session's audio assets) is kept once however a project spells it.

#include <string>

namespace quenlar::engine {

// The absolute path of the file at `path` with every symbolic link, ".", ".."
// and repeated "/" resolved (realpath). A path that does not resolve (nothing
// there yet, a folder on the way unreadable) is made absolute against the
// working directory and normalised by its text alone. Empty for an empty path.
// Any thread.
std::string canonicalPath(const std::string& path);

} // namespace quenlar::engine

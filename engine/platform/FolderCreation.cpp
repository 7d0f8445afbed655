#include "engine/platform/FolderCreation.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {

FolderCreation::~FolderCreation() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        if (::rmdir(it->c_str()) != 0)
            break; // not empty (or gone): its parents are not empty either
}

bool FolderCreation::make(const std::string& folder) {
    if (folder.empty() || folder.find('\0') != std::string::npos)
        return false;
    // The missing ones, from the folder up to the first that is there.
    std::vector<std::string> missing;
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat st{};
    while (!path.empty() && path != "/" && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        missing.push_back(path);
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            break;
        path = path.substr(0, slash);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0)
            made_.push_back(*it);
        else if (errno != EEXIST)
            return false;
    }
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace quenlar::engine

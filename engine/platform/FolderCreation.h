#pragma once
// The folders a write makes on the way to its files, taken back when the
// write ends without keeping anything there: a refused or failed export
// leaves no folder it made behind.

#include <string>
#include <vector>

namespace quenlar::engine {

// One thread at a time. The folders made are removed when the object goes,
// deepest first and each only while it is empty, unless keep() was called.
class FolderCreation {
public:
    FolderCreation() = default;
    ~FolderCreation();
    FolderCreation(const FolderCreation&) = delete;
    FolderCreation& operator=(const FolderCreation&) = delete;

    // Makes `folder` and those of its parents that are missing. True when a
    // folder is there now (made, or there before).
    bool make(const std::string& folder);
    // The folders made stay.
    void keep() { made_.clear(); }

private:
    std::vector<std::string> made_; // in the order made: parents first
};

} // namespace quenlar::engine

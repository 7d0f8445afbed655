#pragma once
// Which names of the journal folder one start looks at (recoverFileSets):
// a bounded number, chosen so that no crowd of names that stay there (files
// that are no journals, journals of a format this engine does not know, of
// live writers, of folders away) keeps a real journal out of every start.

#include <cstddef>
#include <string>
#include <vector>

namespace quenlar::engine {

// What one start looks at of the journal folder.
struct JournalListing {
    std::vector<std::string> names; // smallest file first
    bool more = false;              // names left for a later start
    std::size_t notFiles = 0;       // journal names that are no regular files, passed over
};

// Lists at most `most` journal names ("*.journal") of the open folder: first
// those of the form a writer gives its journal ("<pid>-<16 hex digits>.journal"),
// then the others. Where a kind has more names than fit, this start takes
// them, in name order, from after the last one an earlier start took (kept in
// kPositionName), round to the first: every name is looked at within a
// bounded number of starts. Names that are no regular files (as the folder's
// listing says: links, pipes, folders) are counted and passed over. At most
// kMaxListed names of the folder are read per start. Main thread at start-up.
JournalListing listJournalNames(int folderFd, std::size_t most);

// Where the name order goes on at the next start; no journal name.
inline constexpr const char* kPositionName = "scan-position";
inline constexpr std::size_t kMaxListed = 200'000;

} // namespace quenlar::engine

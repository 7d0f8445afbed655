#pragma once
// Replacing a set of files all together or not at all, also across a crash:
// a journal of the renames is written before the first one and removed after
// the last, and the next engine start finishes or undoes what a killed one
// left half done (recoverFileSets).

#include "engine/platform/FileReplacement.h"

#include <functional>
#include <string>
#include <vector>

namespace quenlar::engine {

// The renames of prepared files (FileReplacement::prepare) onto their targets
// as one change. Before the first rename a journal names every target, its new
// file (still under its temporary name) and the old file's second name, a hard
// link made to it ("<name>.old-<number>", a name the cleaning of temporary
// siblings never takes); the renames follow; once all are done the old files'
// names and the journal go. A failed rename undoes those before it, every old
// file back under its name. The journal is locked while its writer lives, so
// only the journal of a writer that died is recovered. Any thread, one commit
// at a time per object; no lock is held.
class FileSetCommit {
public:
    struct Outcome {
        bool committed = false;
        FileReplacement::Status status = FileReplacement::Status::ok; // replaceFailed or writeFailed when not
        std::string failedTarget; // the target whose rename (or keeping) failed
        // Old files a failed undo could not put back: where each one is now.
        std::vector<std::string> stranded;
    };

    // Commits every file (each opened by path and prepared) onto its target,
    // writing the journal into `journalFolder` (none when empty or unusable:
    // the set is then all or nothing only while the engine lives). On failure
    // every target is as before, except where `stranded` says otherwise, and
    // the files not renamed are discarded by their owners.
    static Outcome commit(const std::vector<FileReplacement*>& files, const std::string& journalFolder);

    // Tests: called before the n-th rename (from 1) of a commit, and with one
    // past the last after the last rename, before the old files' names go.
    static std::function<void(int n)> beforeRename;
};

// What a start found of killed writers' sets: each one either finished (every
// new file under its name) or undone (every old file back, new ones removed).
struct FileSetRecovery {
    int finished = 0;
    int undone = 0;
    // Targets whose old file could not be put back, and where it is now.
    std::vector<std::string> problems;
};

// The user's folder of set-commit journals: $XDG_STATE_HOME/quenlar/commits,
// else $HOME/.local/state/quenlar/commits, else "quenlar-commits-<uid>" in the
// temporary folder. Created private (0700) when used.
std::string fileSetJournalFolder();

// Finishes or undoes the set of every journal in the folder whose writer is
// gone, then removes the journal. A set whose every rename was done is
// finished; any other is undone. A journal whose folder cannot be opened now,
// or is another folder now, is kept for a later start. Main thread at
// start-up, before any write.
FileSetRecovery recoverFileSets(const std::string& journalFolder);

} // namespace quenlar::engine

#pragma once
// Replacing a set of files in one folder all together or not at all, also
// across a crash: the set's journal (FileSetJournal) records each step with
// the identities of the files it left, and the next engine start finishes or
// undoes what a killed writer left half done, touching only files that are
// still, by their full identity, the ones the writer left (recoverFileSets).

#include "engine/platform/FileReplacement.h"
#include "engine/platform/FileSetJournal.h"

#include <functional>
#include <string>
#include <vector>

namespace quenlar::engine {

// The renames of prepared files (FileReplacement::prepare) onto their targets
// as one change. Before the first rename the journal gets every target, its
// new file (still under its temporary name) and the old file's second name, a
// hard link made to it ("<name>.old-<number>", a name the cleaning of
// temporary siblings never takes), each file with its identity; once the
// second names are made, their files' identities (a link changes a file's
// status change time); after each rename, the identities of the new file
// under its name and of the old one under its second name. Once all are done
// the old files' names and the journal go. A failed rename undoes those
// before it, every old file back under its name. The whole commit holds the
// folder's lock (FolderLock), so another engine's commit into the same folder
// waits for it (or gives up, nothing renamed), and a start repairs no set
// there meanwhile. Any thread, one commit at a time per object; no mutex is
// held.
class FileSetCommit {
public:
    struct Outcome {
        bool committed = false;
        FileReplacement::Status status = FileReplacement::Status::ok; // replaceFailed or writeFailed when not
        bool journalFailed = false; // the journal could not be written: nothing was renamed
        bool folderBusy = false;    // another engine kept replacing files in the folder: nothing was renamed
        std::string failedTarget; // the target whose rename (or keeping) failed
        // Old files a failed undo could not put back: where each one is now.
        std::vector<std::string> stranded;
    };

    // Commits every file (each opened by path and prepared) onto its target,
    // recording the steps in `journal`, which must be open and name the
    // files' folder; it is removed once the set is in place. Without a
    // journal that takes the records nothing is renamed (journalFailed). On
    // failure every target is as before, except where `stranded` says
    // otherwise, and the files not renamed are discarded by their owners.
    static Outcome commit(const std::vector<FileReplacement*>& files, FileSetJournal& journal);

    // Tests: called before the n-th rename (from 1) of a commit, and with one
    // past the last after the last rename, before the old files' names go.
    static std::function<void(int n)> beforeRename;
};

} // namespace quenlar::engine

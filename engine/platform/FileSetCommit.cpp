#include "engine/platform/FileSetCommit.h"

#include "engine/platform/FolderLock.h"
#include "engine/platform/ProcessStdio.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {

std::function<void(int n)> FileSetCommit::beforeRename;

namespace {

// One target of a set: its new file (under a temporary name) and its old
// file (kept under a second name while the set is replaced), with the
// identities last recorded for both. Every target is in the journal's folder.
struct Entry {
    int directoryFd = -1;   // the folder, borrowed from the file's writer
    std::string name;       // the target's name in the folder
    std::string temporary;  // the new file's temporary name
    std::string kept;       // the old file's second name; empty when there was none
    std::optional<FileIdentity> newFile; // under its temporary name
    std::optional<FileIdentity> oldFile; // under name
    bool linked = false;    // kept is a second link (the old file is also still under name)
    bool aside = false;     // kept is the old file renamed away (no hard links here)
    bool renamed = false;   // the new file is under name
};

std::string entryLine(const Entry& e) {
    return "entry " + FileSetJournal::bytesField(e.name) + ' ' + FileSetJournal::bytesField(e.temporary) + ' ' +
           FileSetJournal::identityField(e.newFile) + ' ' + FileSetJournal::bytesField(e.kept) + ' ' +
           FileSetJournal::identityField(e.oldFile) + "\n";
}

// The identity of what is under a name in the folder (a link not followed).
std::optional<FileIdentity> identityAt(int directoryFd, const std::string& name) {
    struct stat st{};
    if (name.empty() || ::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileIdentity::of(st);
}

// Flushes the folder of the entries (all share one).
void syncFolders(const std::vector<Entry>& entries) {
    if (!entries.empty())
        ::fsync(entries.front().directoryFd);
}

std::string pathIn(const Entry& e, const std::string& name) {
    const std::string folder = openFolderPath(e.directoryFd);
    return (folder.empty() ? std::string(".") : folder) + "/" + name;
}

// Puts every entry of a failed commit back: renamed ones get their old file
// again (or lose the new one when there was none), kept names of the others
// go. Old files that stay under their kept name are added to `stranded`.
void undoEntries(std::vector<Entry>& entries, std::vector<std::string>& stranded) {
    for (std::size_t i = entries.size(); i-- > 0;) {
        Entry& e = entries[i];
        if (e.renamed) {
            const bool back = e.kept.empty() ? ::unlinkat(e.directoryFd, e.name.c_str(), 0) == 0
                                             : ::renameat(e.directoryFd, e.kept.c_str(), e.directoryFd,
                                                          e.name.c_str()) == 0;
            if (!back && !e.kept.empty())
                stranded.push_back(pathIn(e, e.kept));
        } else if (e.linked) {
            ::unlinkat(e.directoryFd, e.kept.c_str(), 0);
        } else if (e.aside && ::renameat(e.directoryFd, e.kept.c_str(), e.directoryFd, e.name.c_str()) != 0) {
            stranded.push_back(pathIn(e, e.kept));
        }
        e.renamed = e.linked = e.aside = false;
    }
    syncFolders(entries);
}

// Gives the old file of an entry its second name: a hard link, or where the
// file system has none, the old file renamed away. False when neither worked.
bool keepOld(Entry& e) {
    if (e.kept.empty())
        return true;
    if (::linkat(e.directoryFd, e.name.c_str(), e.directoryFd, e.kept.c_str(), 0) == 0) {
        e.linked = true;
        return true;
    }
    if (errno == ENOENT) { // the old file went meanwhile: nothing to keep
        e.kept.clear();
        e.oldFile.reset();
        return true;
    }
    if (errno == EEXIST)
        return false;
    if (::renameat(e.directoryFd, e.name.c_str(), e.directoryFd, e.kept.c_str()) == 0) {
        e.aside = true;
        return true;
    }
    return false;
}

// The journal records of the kept old files, as their second names left them.
std::string keptRecords(const std::vector<Entry>& entries) {
    std::string lines;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].kept.empty())
            lines += "kept " + std::to_string(i) + ' ' +
                     FileSetJournal::identityField(identityAt(entries[i].directoryFd, entries[i].kept)) + "\n";
    return lines + "linked\n";
}

// The journal record of a rename: the new file under its name, the old one under its second name.
std::string renamedRecord(std::size_t i, const Entry& e) {
    return "renamed " + std::to_string(i) + ' ' + FileSetJournal::identityField(identityAt(e.directoryFd, e.name)) +
           ' ' + FileSetJournal::identityField(e.kept.empty() ? std::nullopt : identityAt(e.directoryFd, e.kept)) +
           "\n";
}

} // namespace

FileSetCommit::Outcome FileSetCommit::commit(const std::vector<FileReplacement*>& files, FileSetJournal& journal) {
    Outcome out;
    std::vector<Entry> entries;
    entries.reserve(files.size());
    const auto fail = [&](FileReplacement::Status status, const FileReplacement& file) {
        out.status = status;
        out.failedTarget = file.target_;
        return out;
    };
    // No other engine's renames in the folder run between this commit's
    // first look at the targets and its last step.
    FolderLock writers;
    if (!files.empty() && files.front()->directoryFd_ >= 0 &&
        !writers.take(files.front()->directoryFd_, FolderLock::kWriterPatience)) {
        out.folderBusy = true;
        return fail(FileReplacement::Status::replaceFailed, *files.front());
    }
    for (FileReplacement* file : files) {
        if (file->prepare() != FileReplacement::Status::ok || file->directoryFd_ < 0)
            return fail(FileReplacement::Status::writeFailed, *file);
        // The journal proves files in its own folder only.
        if (!journal.namesFolder(file->directoryFd_)) {
            out.journalFailed = true;
            return fail(FileReplacement::Status::replaceFailed, *file);
        }
        Entry e;
        e.directoryFd = file->directoryFd_;
        e.name = file->name_;
        e.temporary = file->temporary_;
        e.newFile = identityAt(e.directoryFd, e.temporary);
        if (!e.newFile)
            return fail(FileReplacement::Status::writeFailed, *file);
        struct stat old{};
        if (::fstatat(e.directoryFd, e.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
            // Only a regular file is replaced; anything else that came to the name is left alone.
            if (!S_ISREG(old.st_mode))
                return fail(FileReplacement::Status::replaceFailed, *file);
            e.oldFile = FileIdentity::of(old);
            e.kept = keptSiblingName(e.name);
        }
        entries.push_back(std::move(e));
    }

    if (entries.empty()) {
        journal.remove();
        out.committed = true;
        return out;
    }
    // Nothing is touched unless a later start can put right what a kill leaves.
    std::string lines;
    for (const Entry& e : entries)
        lines += entryLine(e);
    if (!journal.append(lines + "commit\n", true)) {
        out.journalFailed = true;
        return fail(FileReplacement::Status::replaceFailed, *files.front());
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!keepOld(entries[i])) {
            undoEntries(entries, out.stranded);
            return fail(FileReplacement::Status::replaceFailed, *files[i]);
        }
    }
    syncFolders(entries);
    // Records after the first are not synced: a kill loses nothing written,
    // and they only narrow what a start finds proven.
    if (!journal.append(keptRecords(entries), false)) {
        undoEntries(entries, out.stranded);
        out.journalFailed = true;
        return fail(FileReplacement::Status::replaceFailed, *files.front());
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (beforeRename)
            beforeRename(static_cast<int>(i) + 1);
        if (::renameat(e.directoryFd, e.temporary.c_str(), e.directoryFd, e.name.c_str()) != 0) {
            undoEntries(entries, out.stranded);
            return fail(FileReplacement::Status::replaceFailed, *files[i]);
        }
        e.renamed = true;
        files[i]->temporary_.clear(); // under its target's name now: no longer the owner's to remove
        journal.append(renamedRecord(i, e), false);
    }
    syncFolders(entries);
    if (beforeRename)
        beforeRename(static_cast<int>(entries.size()) + 1); // after the last rename
    // Every new file is in place: the old ones go, then the journal.
    for (Entry& e : entries)
        if (!e.kept.empty())
            ::unlinkat(e.directoryFd, e.kept.c_str(), 0);
    syncFolders(entries);
    journal.remove();
    for (FileReplacement* file : files)
        file->discard();
    out.committed = true;
    return out;
}

} // namespace quenlar::engine

#pragma once
// The journal of the files one writer puts into one folder (a stem export, an
// MP3 export), kept in the user's journal folder from before the first file
// is written until the last is in place, so that a start after a kill can put
// right what the killed writer left: its temporary files, and a set half
// renamed.

#include "engine/platform/FileIdentity.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenlar::engine {

// An append-only text file: "quenlar-file-set 3", a "folder" line (the one
// folder the writer writes into: its path, device and inode, then its
// parent's device and inode), a "target"
// line with the plain name of every file the writer will put there, a
// "temporary" line for each temporary file before it gets its name (its
// target's name, its own and its identity while unnamed), and later the records of the renames
// (FileSetCommit). Nothing in it names a file outside its folder. A line
// counts only once it is whole (ends in a newline), so a writer killed in the
// middle of one leaves the journal as it was before that line. The journal is
// locked while its writer lives: a start recovers only the journals of
// writers that are gone (recoverFileSets). It never grows beyond kMaxBytes,
// the most a start reads. Any thread: appends are serialised.
class FileSetJournal {
public:
    FileSetJournal() = default;
    ~FileSetJournal() { remove(); }
    FileSetJournal(const FileSetJournal&) = delete;
    FileSetJournal& operator=(const FileSetJournal&) = delete;

    // Creates the journal in `journalFolder` (made private, 0700, when
    // missing) for files named `names` in `folder`. False when the journal
    // folder cannot be used (not a folder, not this user's, writable by
    // others), `folder` cannot be opened, a name is not a plain file name, or
    // the journal cannot be written and synced: then nothing is left there.
    bool open(const std::string& journalFolder, const std::string& folder, const std::vector<std::string>& names);
    bool isOpen() const { return fd_ >= 0; }
    // The journal folder given to the last open().
    const std::string& folder() const { return journalFolder_; }
    // Whether the open folder `directoryFd` is the folder this journal names.
    bool namesFolder(int directoryFd) const;

    // Records that the writer's file `identity` (open, not yet named), a
    // temporary file of the target `target`, is about to get the name `name`
    // in the journal's folder: a start after a kill removes it while it is
    // still that file. False when the folder is another or the record cannot
    // be written; the file must then not be named.
    bool recordTemporary(int directoryFd, const std::string& target, const std::string& name,
                         const FileIdentity& identity);

    // Appends whole lines (each ending in "\n"), synced to the disk when
    // `sync`. False on any error, or when the journal would outgrow kMaxBytes.
    bool append(const std::string& lines, bool sync);
    // Removes the journal: the writer needs nothing from a later start.
    void remove();

    // Field codecs of the journal's lines: any bytes as one hex word ("-" for
    // none), and a file's identity as one word ("-" for none).
    static std::string bytesField(const std::string& bytes);
    static bool readBytesField(const std::string& field, std::string& bytes);
    static std::string identityField(const std::optional<FileIdentity>& identity);
    static bool readIdentityField(const std::string& field, std::optional<FileIdentity>& identity);
    // Whether a name is a plain file name: not empty, ".", "..", nor holding
    // a "/" or a NUL byte.
    static bool plainName(const std::string& name);

    static constexpr const char* kHeader = "quenlar-file-set 3";
    // What older engines wrote: a folder per entry and target paths (2), and
    // inode numbers only (1).
    static constexpr const char* kSecondHeader = "quenlar-file-set 2";
    static constexpr const char* kFirstHeader = "quenlar-file-set 1";
    static constexpr const char* kExtension = ".journal";
    // The largest journal a writer writes and a start reads.
    static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;

private:
    std::string journalFolder_;
    int journalFolderFd_ = -1;
    int fd_ = -1;
    std::string name_;
    std::uint64_t device_ = 0, inode_ = 0; // of the folder the journal names
    std::mutex appending_;
    std::size_t bytes_ = 0;
    bool broken_ = false; // an append failed part way: nothing more is added
};

// The folder of journals, private to this user; -1 when it cannot be used.
// Created first when `create`.
int openFileSetJournalFolder(const std::string& folder, bool create);

// The user's folder of file-set journals: $XDG_STATE_HOME/quenlar/commits,
// else $HOME/.local/state/quenlar/commits, else "quenlar-commits-<uid>" in the
// temporary folder. Created private (0700) when used.
std::string fileSetJournalFolder();

// The absolute path of an open folder, as the kernel names it ("" when unknown).
std::string openFolderPath(int directoryFd);

} // namespace quenlar::engine

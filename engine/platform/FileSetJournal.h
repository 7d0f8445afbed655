#pragma once
// The journal of one set of files written together (a stem export), kept in
// the user's journal folder from before the first file is written until the
// last is in place, so that a start after a kill can put right what the
// killed writer left: its temporary files, and a set half renamed.

#include "engine/platform/FileIdentity.h"

#include <optional>
#include <string>
#include <vector>

namespace quenlar::engine {

// An append-only text file: "quenlar-file-set 2", a "target <path>" line for
// every file the set will write (written before any of them, so the
// temporary files of those targets can be found after a kill), and later the
// records of the renames (FileSetCommit). A line counts only once it is whole
// (ends in a newline), so a writer killed in the middle of one leaves the
// journal as it was before that line. The journal is locked while its writer
// lives: a start recovers only the journals of writers that are gone. One
// thread at a time; no lock of the engine is held.
class FileSetJournal {
public:
    FileSetJournal() = default;
    ~FileSetJournal() { remove(); }
    FileSetJournal(const FileSetJournal&) = delete;
    FileSetJournal& operator=(const FileSetJournal&) = delete;

    // Creates the journal in `folder` (made private, 0700, when missing)
    // naming the target paths (made absolute). False when the folder cannot
    // be used (not a folder, not this user's, writable by others) or the
    // journal cannot be written and synced: then nothing is left there.
    bool open(const std::string& folder, const std::vector<std::string>& targets);
    bool isOpen() const { return fd_ >= 0; }
    // The folder given to the last open().
    const std::string& folder() const { return folder_; }

    // Appends whole lines (each ending in "\n"), synced to the disk when
    // `sync`. False on any error.
    bool append(const std::string& lines, bool sync);
    // Removes the journal: the set needs nothing from a later start.
    void remove();

    // Field codecs of the journal's lines: any bytes as one hex word ("-" for
    // none), and a file's identity as one word ("-" for none).
    static std::string bytesField(const std::string& bytes);
    static bool readBytesField(const std::string& field, std::string& bytes);
    static std::string identityField(const std::optional<FileIdentity>& identity);
    static bool readIdentityField(const std::string& field, std::optional<FileIdentity>& identity);

    static constexpr const char* kHeader = "quenlar-file-set 2";
    // What an older engine wrote: inode numbers only.
    static constexpr const char* kFirstHeader = "quenlar-file-set 1";
    static constexpr const char* kExtension = ".journal";

private:
    std::string folder_;
    int folderFd_ = -1;
    int fd_ = -1;
    std::string name_;
};

// The folder of journals, private to this user; -1 when it cannot be used.
// Created first when `create`.
int openFileSetJournalFolder(const std::string& folder, bool create);

} // namespace quenlar::engine

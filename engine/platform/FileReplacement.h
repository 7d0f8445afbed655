#pragma once
// The one way the engine writes a file: the target is checked, the bytes go to
// a temporary sibling, and one rename puts them in place.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quenlar::engine {

class FileSetJournal;

// Replaces the file at a path. open() checks the target and creates the
// temporary file; the caller writes through fd() (or a duplicate of it) and
// calls commit(), which renames the temporary file over the target. Anything
// that is not committed is removed when the object goes, so a failed or
// abandoned write leaves neither a partial target nor a temporary file.
//
// Target rules: a path holding a NUL byte is refused; a symbolic link is
// followed to the name it finally points at (the link stays); the target is
// replaced only when it is a regular file or does not exist, so a device, a
// FIFO, a socket or a directory is refused and left as it was.
//
// The temporary file is unnamed while it is written where the file system
// allows it, so a killed writer leaves nothing behind; it gets a name
// ("<name>.tmp-<number><suffix>") only when the caller asks for its path or at
// commit. A name too long for that to fit the 255-byte file-name limit gives
// its siblings its first bytes and a hash of the whole ("<first bytes>~<hash>
// .tmp-<number><suffix>"), so every name the file system takes can be written.
// Named ones carry the writing process's id in their number and are locked
// (flock) while their writer lives. A writer with a journal (Options::journal)
// records each temporary file before naming it, and only a start's repair of
// that journal removes what a killed one left. Each open() of a writer
// without one removes the siblings of the same target that an earlier killed
// writer left: unlocked, this user's regular files, of the form this writer
// names them, whose number holds a process id that is gone. A name whose
// number holds no process id (a user's "song.wav.tmp-7") is never taken for
// one, however old.
//
// Any thread; one object is used by one thread at a time. No lock is needed.
class FileReplacement {
public:
    enum class Status { ok, refused, cannotCreate, writeFailed, replaceFailed };

    struct Options {
        std::string suffix;          // appended to the temporary name ("" or e.g. ".wav")
        bool refuseReadOnly = false; // also refuse a target without write permission
        unsigned createMode = 0666;  // the new file's permissions (before the umask) when none existed
        // false: commit() renames without syncing the file or its folder, for a
        // copy that can be made again (a cache); other processes still see the
        // old file or the whole new one, but a crash of the system may lose it.
        bool durable = true;
        // When set, every temporary file is recorded there before it gets a
        // name (FileSetJournal::recordTemporary), so a start after a kill
        // removes it; a temporary file that cannot be recorded is not named.
        FileSetJournal* journal = nullptr;
        // The temporary file's name, when the caller chooses it (a sibling
        // name of the same target, e.g. one matching another temporary file):
        // `suffix` is then unused, and a name already taken fails the naming.
        std::string temporaryName;
    };

    FileReplacement() = default;
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Checks the target, makes its parent folder, removes stale siblings and
    // creates the temporary file: ok, refused (bad target) or cannotCreate.
    Status open(const std::string& path, const Options& options);
    Status open(const std::string& path) { return open(path, Options{}); }
    // The same for a plain name in a folder the caller holds open; a symbolic
    // link under the name is refused like any other non-regular file.
    Status openIn(int directoryFd, const std::string& name, const Options& options);

    // The temporary file, open for writing; -1 before a successful open().
    int fd() const { return fd_; }
    // A duplicate of fd() for a stream that closes its own descriptor; -1 on failure.
    int duplicateFd() const;
    // The path the target resolves to (links followed); the name for openIn().
    const std::string& target() const { return target_; }
    // Names the temporary file if it has no name yet and returns its path;
    // empty when it cannot be named or after openIn(). For readers and programs
    // that need a path.
    std::string temporaryPath();

    // Writes all bytes at the current position; false on any error.
    bool write(const void* data, std::size_t size);

    // Starts writing what was written so far to the disk and returns without
    // waiting for it, so the sync at commit() finds less to wait for. Changes
    // nothing the file holds; errors show at commit().
    void startWriteback();

    // Flushes the file, gives it the old target's permissions, names it and
    // renames it over the target: ok, writeFailed or replaceFailed. On failure
    // the temporary file is removed and the target is as it was.
    Status commit();

    // Everything of commit() but the rename: the old target's permissions, the
    // sync, a name. ok or writeFailed (the temporary file is removed then). A
    // later commit() only renames. Lets a caller sync files as they come and
    // rename them all at the end (FileSetCommit).
    Status prepare();

    // Removes the temporary file; the target is untouched.
    void discard();

private:
    friend class FileSetCommit;
    bool nameTemporary();

    std::string target_;
    std::string folder_;    // the target's folder as a path; empty after openIn()
    std::string name_;      // the target's file name
    std::string suffix_;
    std::string temporary_; // the temporary file's name in the folder, empty while unnamed
    int directoryFd_ = -1;
    int fd_ = -1;
    bool existed_ = false;
    bool prepared_ = false;
    bool durable_ = true;
    unsigned oldMode_ = 0;
    FileSetJournal* journal_ = nullptr;
    std::string chosenName_; // Options::temporaryName
};

// A name for a second link to the file at `name` in its folder, kept while a
// set of files is replaced: "<name>.old-<number>" (shortened as temporary
// siblings are), a name the removal of stale siblings never takes.
std::string keptSiblingName(const std::string& name);

// Whether `entry` is a name this writer gives a temporary file of the target
// `name` (or a nested writer's temporary file of that one).
bool isTemporarySiblingName(const std::string& entry, const std::string& name);
// Whether `entry` is a name keptSiblingName gives `name`.
bool isKeptSiblingName(const std::string& entry, const std::string& name);

// Whether the file at path (links followed, as open() follows them) is in
// `folder` itself.
bool writesInto(const std::string& path, const std::string& folder);

// The path the target at `path` resolves to, links followed as open() follows
// them; empty for a link that loops or cannot be read, or a path with a NUL.
std::string resolveWriteTarget(const std::string& path);

// The whole write of a small file: open, write, commit.
FileReplacement::Status writeFileAtomically(const std::string& path, const void* data, std::size_t size,
                                            const FileReplacement::Options& options = {});

// Whether a file could be written at path: refused for a NUL byte or an
// existing target (links followed) that is not a regular file; ok otherwise.
// Nothing is created.
FileReplacement::Status checkWriteTarget(const std::string& path);

// Whether files can be written into folder: refused for an empty path, a NUL
// byte or an existing name (links followed) that is not a folder; ok otherwise.
// Nothing is created.
FileReplacement::Status checkOutputFolder(const std::string& folder);

} // namespace quenlar::engine

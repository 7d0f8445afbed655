#pragma once
// What a start puts right of the files killed writers left: each journal
// (FileSetJournal) of a writer that is gone names one folder and the files it
// made there, and only files still proven by their identity to be those are
// renamed or removed.

#include <string>
#include <vector>

namespace quenlar::engine {

// What a start found of killed writers' files. A set killed among its renames
// is finished (every new file under its name) or undone (every old file back,
// new ones removed), as far as the files are still the ones the writer left;
// a writer killed before its renames has the temporary files it recorded
// removed.
struct FileSetRecovery {
    int finished = 0;
    int undone = 0;
    int unwritten = 0;            // writers killed before any rename, now put right
    int temporariesRemoved = 0;   // temporary files removed, of every journal
    int superseded = 0;           // sets whose every file another writer replaced since
    int waiting = 0;              // journals kept for a later start
    // Files left alone because they are not, or cannot be shown to be, the
    // ones the killed writer left; changes that could not be made now; and
    // journals left alone: each with its path and why.
    std::vector<std::string> problems;
};

// Puts right what the writer of every journal in `journalFolder` left, if
// that writer is gone, then removes the journal. A set whose every new file
// was renamed (still under its name, or the rename recorded) is finished; any
// other is undone, unless a file of it cannot be put back (changed since):
// then it is finished around that file when the rest can be, so old and new
// files are not left mixed. A file is renamed or removed only when it is in
// the journal's folder under a name of the form the writer gives it, and it
// is the file the journal last recorded with the same content (device,
// inode, size, modification time), its status change time no earlier (a
// step after its record, a change of mode, a second name move it on; a
// temporary file, the file recorded before it was named, changed no earlier).
// Anything else is left alone and reported. Journals are read smallest first
// within a bound of bytes and count per start; a file that does not begin
// with a journal's header costs only that header's read. A name another
// writer has filled since (a later export's file, a user's copy: neither the
// killed writer's new file nor its old one) keeps that file, and the killed
// writer's files beside it go. A journal stays for a later start when its
// folder's file system is not there now (a drive or a share not mounted
// yet), when another engine is replacing files in the folder now, or when a
// change it needs fails now (a folder mounted read-only): it goes only once
// its repair is done. A journal whose folder is gone (nothing under its name)
// from the very parent folder the writer recorded is dropped and reported;
// one with anything else under the folder's path, or another parent (a mount
// away), stays: nothing is followed to another place. A journal that is
// too large, not this user's, or holds a line this engine does not write (a
// name with a "/", a file outside its folder) is left alone and reported;
// this user's regular files among them, and those that do not begin as a
// journal, are renamed out of the journals' names ("<name>.rejected"), so no
// later start spends anything on them. A journal of a later format stays
// under its name. Names are looked at in turns (listJournalNames), and a
// folder's journals are put right newest first, so a later writer's set is
// finished or undone before an earlier one's in that folder.
// A journal of an older engine with inode numbers only proves no file: its
// files are left alone but for second names of a file still under its name.
// Main thread at start-up, before any write.
FileSetRecovery recoverFileSets(const std::string& journalFolder);

} // namespace quenlar::engine

#pragma once
// What the records of a project document take in memory once read: every
// record the reader would build from it (tracks, take lanes, clips, notes,
// controller events, inserts, sends, buses, automation lanes and their points,
// markers, tempo points, path names), at its size with the text of its
// strings and the tree of its parameter values (which it holds as a copy),
// and the session's own text fields and tags. Counted over the document's tree before any record is built, so a
// load can refuse a file whose records would not fit its memory budget. Plain
// model code; any thread.

#include <nlohmann/json.hpp>

#include <cstddef>

namespace quenlar::engine {

// At least what the reader's records of `doc` take: every element the reader
// admits (an object, with its kind's key), at the size of its record, the
// heap blocks of its string fields and the tree of its parameter values. An upper bound is not needed: lists the
// reader stops early (inserts past a chain's limit, notes past a clip's) are
// counted whole, which only makes the count safer.
std::size_t projectRecordBytes(const nlohmann::json& doc);

} // namespace quenlar::engine

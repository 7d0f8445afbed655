#pragma once
// The version of the project document that this engine writes.

namespace quenlar::engine {

// The version written into every project document; files of a later version are refused.
inline constexpr int kProjectSchemaVersion = 24;

} // namespace quenlar::engine

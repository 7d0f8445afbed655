#pragma once
// Refusal texts of the dispatcher: the "engine." methods, routing and
// "session.applyBatch", sent as they stand.

namespace quenlar::engine::dispatcher_msg {

inline constexpr const char* kHelloRequires = "engine.hello requires protocolVersions: number[].";
inline constexpr const char* kNoCommonVersion = "No mutually supported protocol version; engine supports v1.";
inline constexpr const char* kPingRequires = "engine.ping requires nonce: string.";
inline constexpr const char* kHelloMustComplete = "engine.hello must complete before calling "; // + method + "."
inline constexpr const char* kUnknownMethodPrefix = "Unknown method: ";                         // + method + "."
// A MIDI device family's unknown method: the prefix, the name after "midiin." or "midiout.", then ".".
inline constexpr const char* kUnknownMidiInMethodPrefix = "Unknown midiin method: ";
inline constexpr const char* kUnknownMidiOutMethodPrefix = "Unknown midiout method: ";
// An operation that threw: the method, then this, then the exception's text.
inline constexpr const char* kFailedPrefix = " failed: ";
inline constexpr const char* kFailed = " failed.";
inline constexpr const char* kUnexpectedFailure = "unexpected failure.";

// "session.applyBatch": i is the operation's zero-based index, written in decimal.
inline constexpr const char* kBatchRequiresOps = "applyBatch requires a non-empty 'ops' array.";
inline constexpr const char* kBatchOpPrefix = "applyBatch op ";                       // + i
inline constexpr const char* kBatchOpShape = " must be { method, params }.";
inline constexpr const char* kBatchNotBatchable = " is not a batchable mutation: ";   // + method + "."
inline constexpr const char* kBatchAliasNotString = ": 'as' must be a non-empty string.";
inline constexpr const char* kBatchCreatesNothing = ") creates nothing, so it cannot bind 'as'.";
inline constexpr const char* kBatchAliasTwice = " is bound twice in this batch.";
inline constexpr const char* kBatchAliasBeforeCreate = " before the op that creates it has run.";
inline constexpr const char* kBatchOpFailed = ") failed: ";
inline constexpr const char* kBatchReturnedNo = ") returned no ";
inline constexpr const char* kBatchToBindAs = " to bind to 'as'.";
inline constexpr const char* kBatchNames = ") names ";
inline constexpr const char* kBatchAs = ": 'as' ";
inline constexpr const char* kBatchDefaultLabel = "Apply AI changes";

} // namespace quenlar::engine::dispatcher_msg

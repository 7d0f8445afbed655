#pragma once
// Read-only file mappings that survive the file being cut short by another
// program. Reading a mapped page past a file's new end raises SIGBUS, which
// would end the process; a guarded mapping instead has its whole range
// replaced by zero pages in the signal handler, the read is retried and finds
// silence, and the mapping is marked damaged. The handler is installed the
// first time a mapping is guarded, and a SIGBUS outside every guarded range
// goes on to the handler that was there before (or ends the process as it
// would have). At most kMaxGuarded mappings are guarded at once.
// guard() and the token's release: any thread, no lock; the handler reads the
// ranges lock-free on whatever thread faults (the audio thread included).

#include <cstddef>
#include <memory>

namespace quenlar::engine {

class MappedFileGuard {
public:
    static constexpr int kMaxGuarded = 1024;

    // A guarded range: while the token lives, a fault in [base, base + length)
    // is turned into zeros. Release the token before unmapping the range.
    class Token {
    public:
        ~Token();
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        // Whether the file was found cut short and the range now reads as zeros.
        bool damaged() const noexcept;

    private:
        friend class MappedFileGuard;
        explicit Token(int slot) : slot(slot) {}
        int slot;
    };

    // Guards a page-aligned range from mmap; empty when the handler cannot be
    // installed or every slot is taken (the caller then should not keep the
    // mapping).
    static std::unique_ptr<Token> guard(const void* base, std::size_t length);
};

} // namespace quenlar::engine

#pragma once
// Replacing a settings file whole or not at all: the text goes to a temporary
// file beside the target, is flushed to the disk and renamed over the target.
// Whatever step fails (no room, a read-only or foreign folder, the rename),
// the old file stays as it was and the temporary file is removed; the caller
// learns why and must look: a set whose file was not written did not happen.
// The file replaced is kept as "<path>.bak" (the one before it goes): a
// hand-edited file the service rewrote can always be had back. It is never
// readable by more than the new file is. When it cannot be kept, nothing is
// replaced.
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace AtomicFile {

class [[nodiscard]] Result {
public:
    static Result ok() { return Result(std::string()); }
    static Result failed(std::string reason) { return Result(std::move(reason)); }

    explicit operator bool() const { return m_reason.empty(); }
    // "<step> '<path>': <system's reason>" (never the text), empty on success.
    const std::string& reason() const { return m_reason; }

private:
    explicit Result(std::string reason) : m_reason(std::move(reason)) {}
    std::string m_reason;
};

inline constexpr const char* BackupSuffix = ".bak";
// The largest file in place that a write replaces, the bound every service
// reads its settings file within.
inline constexpr size_t MaxHeldBytes = 1 << 20;

// mode is that of the new file (0600 by default: settings hold passwords).
// Writing the bytes and mode the file already has changes nothing (also not
// the backup). A file in place that is no regular file (a FIFO, a device, a
// folder) or larger than MaxHeldBytes is refused naming it, unread and left
// as it is; a symbolic link in place is replaced, never followed.
Result write(const std::string& path, const std::string& text, mode_t mode = 0600);

// Moves a file the service cannot use aside as "<path>.bak", readable by no
// more than mode allows: it may hold a password the service's own file keeps
// owner only.
Result setAside(const std::string& path, mode_t mode = 0600);

} // namespace AtomicFile

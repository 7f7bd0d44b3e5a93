/*
 * Loads a whole file into memory: it opens the path, judges type and size on the open descriptor,
 * so both belong to the file being read, then reads until the promised byte count is there.
 */
#include "RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ulvo::Board {

bool readRegularFile(const std::string& path, size_t maxSize, std::vector<uint8_t>& out)
{
    out.clear();
    // Non-blocking, so that opening a FIFO without a writer returns at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && size_t(st.st_size) <= maxSize;
    if (ok) {
        out.resize(size_t(st.st_size));
        size_t done = 0;
        // A read may return fewer bytes than asked, so each pass goes on from done.
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        ok = done == out.size();
    }
    ::close(fd);
    if (!ok)
        out.clear();
    return ok;
}

} // namespace ulvo::Board

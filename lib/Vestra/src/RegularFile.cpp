#include "RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "AtomicFile.h"

namespace RegularFile {

Opened::~Opened()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Opened::Opened(Opened&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_state(other.m_state), m_problem(std::move(other.m_problem))
{
}

int Opened::release()
{
    return std::exchange(m_fd, -1);
}

namespace {

// The descriptor just opened, kept when it is a regular file (and, when
// ownOnly, of our own user); closed otherwise, saying why.
Opened regular(int fd, const std::string& quoted, bool ownOnly)
{
    Opened file(fd, State::Read, {});
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {-1, State::Failed, "cannot open " + quoted + ": " + std::strerror(errno)};
    if (!S_ISREG(st.st_mode))
        return {-1, State::NotRegular, quoted + " is not a regular file"};
    if (ownOnly && st.st_uid != ::geteuid())
        return {-1, State::Failed, quoted + " belongs to another user (uid " + std::to_string(st.st_uid) + ")"};
    // I/O on a regular file never waits; the flag off keeps a reader that
    // looks at EAGAIN (a QFile, a FILE) from being surprised.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

} // namespace

Opened open(const std::string& path, Links links)
{
    const auto quoted = "'" + path + "'";
    // Without O_NONBLOCK opening a FIFO waits for a writer, for good.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                                            | (links == Links::Refuse ? O_NOFOLLOW : 0));
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP && links == Links::Refuse)
            return {-1, State::NotRegular, quoted + " is a symbolic link, not a regular file"};
        return {-1, error == ENOENT ? State::Missing : State::Failed,
                "cannot open " + quoted + ": " + std::strerror(error)};
    }
    return regular(fd, quoted, false);
}

Opened appendTo(const std::string& path)
{
    const auto quoted = "'" + path + "'";
    // Opening a FIFO to write without O_NONBLOCK waits for a reader.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            return {-1, State::NotRegular, quoted + " is a symbolic link, not a regular file"};
        if (error == ENXIO)
            return {-1, State::NotRegular, quoted + " is not a regular file"};
        return {-1, State::Failed, "cannot open " + quoted + ": " + std::strerror(error)};
    }
    return regular(fd, quoted, true);
}

namespace {

// The size of the open file when it is within maxBytes; else why not.
Contents sized(const Opened& file, const std::string& path, size_t maxBytes, size_t& size)
{
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0)
        return {State::Failed, {}, "cannot read '" + path + "': " + std::strerror(errno)};
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return {State::TooLarge, {}, "'" + path + "' is larger than " + std::to_string(maxBytes) + " bytes"};
    size = static_cast<size_t>(st.st_size);
    return {State::Read, {}, {}};
}

} // namespace

Contents check(const std::string& path, size_t maxBytes, Links links)
{
    const Opened file = open(path, links);
    if (!file)
        return {file.state(), {}, file.problem()};
    size_t size = 0;
    return sized(file, path, maxBytes, size);
}

Contents read(const std::string& path, size_t maxBytes, Links links)
{
    Opened file = open(path, links);
    if (!file)
        return {file.state(), {}, file.problem()};
    size_t size = 0;
    if (Contents checked = sized(file, path, maxBytes, size); !checked)
        return checked;
    // One byte more than the size says: a file that yields other than its
    // size (procfs says 0 for what it makes on reading) is not taken.
    std::string text(size + 1, '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(file.fd(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {State::Failed, {}, "cannot read '" + path + "': " + std::strerror(errno)};
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (done != size)
        return {State::Failed, {}, "'" + path + "' does not hold the bytes its size says"};
    text.resize(size);
    return {State::Read, std::move(text), {}};
}

std::string setAsideUnlessUsable(const std::string& path, size_t maxBytes, Links links)
{
    const Contents checked = check(path, maxBytes, links);
    if (checked.state != State::NotRegular && checked.state != State::TooLarge)
        return {};
    const AtomicFile::Result moved = AtomicFile::setAside(path);
    return checked.problem
           + (moved ? ": moved aside as '" + path + AtomicFile::BackupSuffix + "'" : ": " + moved.reason());
}

} // namespace RegularFile

#include "AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AtomicFile {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // close(2)'s own result: a write the disk refused may show only here.
    bool close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

bool writeAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

Result failure(const char* step, const std::string& path, int error)
{
    return Result::failed(std::string(step) + " '" + path + "': " + std::strerror(error));
}

} // namespace

Result write(const std::string& path, const std::string& text, mode_t mode)
{
    std::string temporary = path + ".XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0)
        return failure("could not open file", path, errno);
    const auto discard = [&](const char* step) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failure(step, path, error);
    };
    if (::fchmod(file.get(), mode) != 0)
        return discard("could not open file");
    if (!writeAll(file.get(), text) || ::fsync(file.get()) != 0 || !file.close())
        return discard("could not write in file");
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return discard("could not replace file");
    // Makes the rename itself durable; the new file is in place already.
    Descriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
        ::fsync(folder.get());
    return Result::ok();
}

} // namespace AtomicFile

#include "AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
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

// The file in place: its bytes and mode when it is a regular file within
// the bound; nothing to keep when there is none (or a link, replaced as
// such); refused when it is anything else.
struct Held {
    std::string text;
    mode_t mode = 0;
};

struct InPlace {
    std::optional<Held> held;
    std::string refused;  // why the file in place cannot be replaced
};

InPlace readHeld(const std::string& path)
{
    // Without O_NONBLOCK opening a FIFO would wait for a writer, for good.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0)
        return {};
    const std::string quoted = "'" + path + "'";
    if (!S_ISREG(st.st_mode))
        return {std::nullopt, quoted + " is not a regular file"};
    const auto tooLarge = quoted + " is larger than " + std::to_string(MaxHeldBytes) + " bytes";
    if (static_cast<unsigned long long>(st.st_size) > MaxHeldBytes)
        return {std::nullopt, tooLarge};
    Held held{.text = {}, .mode = static_cast<mode_t>(st.st_mode & 07777)};
    held.text.reserve(static_cast<size_t>(st.st_size));
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {std::nullopt, "cannot read " + quoted + ": " + std::strerror(errno)};
        if (n == 0)
            break;
        // A file that grew since fstat stops at the bound all the same.
        if (held.text.size() + static_cast<size_t>(n) > MaxHeldBytes)
            return {std::nullopt, tooLarge};
        held.text.append(buffer, static_cast<size_t>(n));
    }
    return {std::move(held), {}};
}

Result replace(const std::string& path, const std::string& text, mode_t mode, const Held* old);

// The file in place becomes "<path>.bak" (itself replaced whole): a hard
// link to it where the file system has them and its mode is no wider than
// the new file's, else a copy with the narrower of both modes. A file the
// owner alone may read now (it holds a password) leaves no old copy that
// others may read.
Result keepBackup(const std::string& path, const Held& old, mode_t mode)
{
    const std::string backup = path + BackupSuffix;
    if ((old.mode & ~mode) != 0)
        return replace(backup, old.text, old.mode & mode, nullptr);
    std::string linked = backup + ".XXXXXX";
    Descriptor placeholder(::mkostemp(linked.data(), O_CLOEXEC));
    if (placeholder.get() < 0)
        return failure("could not keep the old file as", backup, errno);
    ::unlink(linked.c_str());  // only its unique name was wanted
    if (::link(path.c_str(), linked.c_str()) == 0) {
        if (std::rename(linked.c_str(), backup.c_str()) == 0)
            return Result::ok();
        const int error = errno;
        ::unlink(linked.c_str());
        return failure("could not keep the old file as", backup, error);
    }
    if (errno == ENOSPC || errno == EDQUOT || errno == EROFS)
        return failure("could not keep the old file as", backup, errno);
    return replace(backup, old.text, old.mode, nullptr);
}

// old: the file in place, kept as the backup; none to keep when null.
Result replace(const std::string& path, const std::string& text, mode_t mode, const Held* old)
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
    if (old) {
        if (Result kept = keepBackup(path, *old, mode); !kept) {
            ::unlink(temporary.c_str());
            return kept;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return discard("could not replace file");
    // Makes the rename itself durable; the new file is in place already.
    Descriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
        ::fsync(folder.get());
    return Result::ok();
}

} // namespace

Result write(const std::string& path, const std::string& text, mode_t mode)
{
    // The same file again (a service writes its settings back at every
    // start) is left alone, so that the backup still holds the one before.
    // Anything but a regular file within the bound in the file's place is
    // refused, as at start: nothing is read of it, nothing replaced.
    const InPlace inPlace = readHeld(path);
    if (!inPlace.refused.empty())
        return Result::failed(inPlace.refused);
    const std::optional<Held>& old = inPlace.held;
    if (old && old->text == text && old->mode == mode)
        return Result::ok();
    return replace(path, text, mode, old ? &*old : nullptr);
}

Result setAside(const std::string& path, mode_t mode)
{
    const std::string backup = path + BackupSuffix;
    if (std::rename(path.c_str(), backup.c_str()) != 0)
        return failure("could not keep the file as", backup, errno);
    // A link keeps no mode of its own: chmod would change its target's.
    struct stat st {};
    if (::lstat(backup.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 07777 & ~mode) != 0)
        ::chmod(backup.c_str(), st.st_mode & 07777 & mode);
    return Result::ok();
}

} // namespace AtomicFile

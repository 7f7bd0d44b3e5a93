/*
 * Replaces a JSON file in one step: the text goes to a temporary file in the same folder, which is
 * flushed and then renamed over the target. A small descriptor holder closes the files on each way
 * out, and two helpers finish partial writes and find the folder to flush.
 */
#include "SettingsFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ulvo::Savren::SettingsFile {

namespace {

struct FileDescriptor {
    int fd;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool writeAll(int fd, const std::string& text)
{
    // write() may take fewer bytes than asked, so the loop goes on from `done`; a call broken off
    // by a signal is repeated.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For "/a.json" the slash is at 0 and the part before it would be empty, so the root is named.
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool write(const std::string& path, const nlohmann::json& document)
{
    std::string temporary = path + ".XXXXXX";
    FileDescriptor file{::mkostemp(temporary.data(), O_CLOEXEC)};  // mode 0600
    if (file.fd < 0)
        return false;
    const bool written = ::fchmod(file.fd, S_IRUSR | S_IWUSR) == 0 && writeAll(file.fd, document.dump(4)) &&
                         ::fsync(file.fd) == 0;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    FileDescriptor folder{::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd >= 0)
        ::fsync(folder.fd);  // makes the rename itself durable
    return true;
}

} // namespace ulvo::Savren::SettingsFile

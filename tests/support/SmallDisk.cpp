/*
 * Mounts a tmpfs of the given size on a fresh temporary folder and makes writes there fail on
 * demand. Failing to make the folder throws, while a failed mount only leaves its reason. Filling
 * goes into one hidden file, so the space is given back by removing it.
 */
#include "SmallDisk.h"

#include "TempDir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr const char* Filling = "/.filling";

} // namespace

SmallDisk::SmallDisk(size_t bytes)
{
    std::string folder = tempPattern("ulvo-disk-XXXXXX");
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    m_path = folder;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", m_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        m_mounted = true;
    else
        m_reason = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
}

SmallDisk::~SmallDisk()
{
    // Detaching works even while a file on the disk is still open; the folder can be removed only
    // once nothing is mounted on it.
    if (m_mounted)
        ::umount2(m_path.c_str(), MNT_DETACH);
    ::rmdir(m_path.c_str());
}

bool SmallDisk::fill()
{
    const std::string filling = m_path + Filling;
    const int fd = ::open(filling.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string block(4096, 'x');
    // Bounded by the disk's size: tmpfs refuses once it is full.
    bool full = false;
    // Only ENOSPC counts as full. The default 256 KiB hold at most 64 such blocks.
    for (int i = 0; i < 1 << 20 && !full; ++i)
        full = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
    for (int i = 0; i < 4096 && full; ++i) {  // the last partial block
        if (::write(fd, block.data(), 1) < 0)
            break;
    }
    ::close(fd);
    return full;
}

void SmallDisk::empty()
{
    ::unlink((m_path + Filling).c_str());
}

bool SmallDisk::readOnly(bool on)
{
    // A remount sets the flags anew, so those of the first mount are repeated here.
    unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV;
    if (on)
        flags |= MS_RDONLY;
    return ::mount("tmpfs", m_path.c_str(), "tmpfs", flags, nullptr) == 0;
}

} // namespace testsupport

/*
 * Wraps one POSIX descriptor and at most one mapping of it, both released by close and so by the
 * destructor. The path is rewritten once, at construction, so a hook has to be installed before
 * that. setMode only stores the mode; it takes effect at the next open.
 */
#include "hal/CFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformHooks.h"

namespace hal {

CFile::CFile(const std::string& path)
    : m_path(platform::hooks().filePath ? platform::hooks().filePath(path) : path)
{
}

CFile::~CFile() { close(); }

bool CFile::setMode(int mode)
{
    // A mode needs a read or write bit: MODE_CREATE alone (4) is refused and the earlier mode
    // stays.
    if ((mode & MODE_READWRITE) == 0)
        return false;
    m_mode = mode;
    return true;
}

bool CFile::open()
{
    // Reopening first drops the old descriptor and mapping, so pointers from map end here.
    close();
    int flags = O_CLOEXEC;
    // Both bits are compared first, because MODE_READWRITE (3) also contains the write bit.
    flags |= (m_mode & MODE_READWRITE) == MODE_READWRITE ? O_RDWR : (m_mode & MODE_WRITE) ? O_WRONLY : O_RDONLY;
    if (m_mode & MODE_CREATE)
        flags |= O_CREAT;
    if (m_mode & MODE_APPEND)
        flags |= O_APPEND;
    m_fd = ::open(m_path.c_str(), flags, 0644);
    return m_fd >= 0;
}

void CFile::close()
{
    if (m_map)
        munmap(m_map, m_mapSize);
    m_map = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool CFile::seek(long offset, int whence)
{
    return m_fd >= 0 && lseek(m_fd, offset, whence) >= 0;
}

bool CFile::read(std::string* text, size_t count)
{
    if (!text || m_fd < 0)
        return false;
    text->resize(count);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(m_fd, text->data() + done, count - done);
        if (n < 0) {
            text->clear();
            return false;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    // Cuts the buffer to what arrived: asking for 100 bytes of a 30-byte file leaves 30 and still
    // succeeds.
    text->resize(done);
    return true;
}

bool CFile::write(const std::string& text)
{
    if (m_fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

long CFile::getFileSize() const
{
    struct stat st {};
    // Without an open descriptor the size comes from the path.
    if (m_fd >= 0 ? fstat(m_fd, &st) != 0 : stat(m_path.c_str(), &st) != 0)
        return -1;
    return long(st.st_size);
}

void* CFile::map(long offset, size_t size, int protection, int flags)
{
    if (m_fd < 0 || size == 0)
        return mapFailed();
    void* p = mmap(nullptr, size, protection, flags, m_fd, offset);
    if (p == MAP_FAILED)
        return mapFailed();
    // The old mapping goes only once the new one exists, so a failed call leaves the earlier
    // pointer valid.
    if (m_map)
        munmap(m_map, m_mapSize);
    m_map = p;
    m_mapSize = size;
    return p;
}

} // namespace hal

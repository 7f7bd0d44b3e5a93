#pragma once
// A file of the terminal (POSIX). Fixed system paths may be rewritten by a
// test hook so that they land in a test folder or on a simulator's file.
#include <cstddef>
#include <cstdint>
#include <string>

namespace hal {

class CFile {
public:
    enum Mode { MODE_READ = 1, MODE_WRITE = 2, MODE_READWRITE = 3, MODE_CREATE = 4, MODE_APPEND = 8 };

    explicit CFile(const std::string& path);
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    bool setMode(int mode);
    bool open();
    bool isOpened() const { return m_fd >= 0; }
    void close();
    // whence as lseek's (0 from the start).
    bool seek(long offset, int whence);
    // Reads up to count bytes into text (fewer at the end of the file).
    bool read(std::string* text, size_t count);
    bool write(const std::string& text);
    long getFileSize() const;
    // Maps the file (protection and flags as mmap's: 1 read, 2 private);
    // the all-ones pointer on failure.
    void* map(long offset, size_t size, int protection, int flags);

    static void* mapFailed() { return reinterpret_cast<void*>(~uintptr_t(0)); }

private:
    std::string m_path;
    int m_mode = MODE_READ;
    int m_fd = -1;
    void* m_map = nullptr;
    size_t m_mapSize = 0;
};

} // namespace hal

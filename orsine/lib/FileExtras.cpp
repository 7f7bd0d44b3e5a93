// Orsine's file-name, link, folder and byte-dump helpers.
#include <cerrno>
#include <climits>
#include <iomanip>
#include <sys/stat.h>
#include <unistd.h>

#include "Utils.h"

namespace Utils {

// The dot belongs to the result: "a.tar.gz" gives ".gz".
std::string getFileExtension(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? "" : path.substr(dot);
}

// The new extension must bring its own dot. Without a dot in the path, substr takes all of it and
// the extension is simply appended.
std::string changeFileExt(const std::string& path, const std::string& ext)
{
    const size_t dot = path.rfind('.');
    return path.substr(0, dot) + ext;
}

// Both slash kinds separate; a path that ends in one gives an empty name.
std::string getFilenameFromFilepath(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string getPathFromFilepath(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(0, slash);
}

void printVector(const std::vector<uint8_t>& bytes, std::ostream& out)
{
    out << "Size : " << std::dec << bytes.size() << '\n';
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Breaks before every sixteenth byte but the first, so no empty row opens the dump.
        if (i > 0 && i % 16 == 0)
            out << '\n';
        out << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(bytes[i]) << ' ';
    }
    // std::hex stays set on a stream, so the caller's stream is put back to decimal.
    out << std::dec << '\n';
}

bool isSymlink(const std::string& path)
{
    // lstat looks at the link itself, so a link with a missing target still counts.
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string readSymlink(const std::string& path)
{
    char target[1024];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so its count sets the length. On failure, as for a path that is
    // no link, the path itself comes back.
    return n < 0 ? path : std::string(target, static_cast<size_t>(n));
}

bool makePath(const std::string& path)
{
    // Level by level with mkdir(2): the path is never handed to a shell.
    if (path.empty())
        return false;
    size_t at = 0;
    while (at != std::string::npos) {
        // Searching from at + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b".
        at = path.find('/', at + 1);
        const std::string level = path.substr(0, at);
        // Doubled or trailing slashes yield levels that end in a slash; they add no folder.
        if (level.empty() || level.back() == '/')
            continue;
        if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST also comes when a plain file has the name, so the end result is checked.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<uint8_t> decToBCD(int n)
{
    std::vector<uint8_t> digits;
    if (n < 0)
        return digits;
    // The body runs once even for 0, which gives one zero digit. Each digit fills a byte: 507
    // gives 05 00 07.
    do {
        digits.insert(digits.begin(), static_cast<uint8_t>(n % 10));
        n /= 10;
    } while (n > 0);
    return digits;
}

} // namespace Utils

bool pathExists(const std::string& path)
{
    struct stat info {};
    // Tests the directory bit, so a regular file gives false.
    return stat(path.c_str(), &info) == 0 && (info.st_mode & 0x4000) != 0;
}

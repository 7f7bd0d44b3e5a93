#pragma once
// File-system and process helpers.
#include <cstdint>
#include <list>
#include <ostream>
#include <string>
#include <vector>

namespace Utils {

// Glob match of the whole text: '?' is any one character, '*' any run of
// characters (also '/'). Runs in O(text × pattern) at worst.
bool match(const std::string& text, const std::string& pattern);

// Append the full paths of the non-hidden, non-directory entries of `folder`
// whose names match `pattern` (all when it is empty), in name order. False when the folder
// cannot be opened; the list is then left as it was.
bool listFilesInDir(const std::string& folder, std::list<std::string>& files,
                    const std::string& pattern = "");
std::list<std::string> listFiles(const std::string& folder, const std::string& pattern = "");

// Join two path parts with exactly one '/' added or removed at the seam.
std::string combinePath(const std::string& first, const std::string& second);

// The absolute path of the folder of the program file, or "" on failure; the
// working directory stays as it is.
std::string appPath();

// Change to the folder of the program file; its absolute path, or "" on failure.
std::string changeToAppPath();

std::string getProcessId();

bool moveFile(const std::string& source, const std::string& destination);
bool deleteFile(const std::string& path);
bool fileExists(const std::string& path);

// Orsine's build: file names, links, folders and byte dumps.
// The text from the last '.' to the end, dot included; "" without a dot.
std::string getFileExtension(const std::string& path);
// The path up to its last '.' followed by ext (appended when there is no dot).
std::string changeFileExt(const std::string& path, const std::string& ext);
// After / before the last '/' or '\\'; the whole path when there is neither.
std::string getFilenameFromFilepath(const std::string& path);
std::string getPathFromFilepath(const std::string& path);
// "Size : n", then the bytes as lower-case hex, 16 to a line.
void printVector(const std::vector<uint8_t>& bytes, std::ostream& out);
bool isSymlink(const std::string& path);
// The link's target (at most 1023 bytes), or the path when it is not a readable link.
std::string readSymlink(const std::string& path);
// Creates every missing level (mode 0755) with mkdir(2); false when a level
// cannot be made or a level exists and is not a folder.
bool makePath(const std::string& path);
// The decimal digits of n, one per byte, most significant first; empty when n < 0.
std::vector<uint8_t> decToBCD(int n);

} // namespace Utils

// Orsine's build: true when the path can be examined and its mode has the
// directory bit (0x4000, which block devices and sockets share).
bool pathExists(const std::string& path);

#pragma once
// File-system and process helpers.
#include <list>
#include <string>

namespace Utils {

// Glob match of the whole text: '?' is any one character, '*' any run of
// characters (also '/'). Runs in O(text × pattern) at worst.
bool match(const std::string& text, const std::string& pattern);

// Append the full paths of the non-hidden, non-directory entries of `folder`
// whose names match `pattern` (all when it is empty). False when the folder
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

} // namespace Utils

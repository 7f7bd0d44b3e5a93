#include "Utils.h"

#include <dirent.h>
#include <libgen.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace Utils {

bool match(const std::string& text, const std::string& pattern)
{
    // Greedy walk that remembers only the last '*': when a later literal
    // fails, that star takes one more character. An earlier star never needs
    // to be revisited, so the work is bounded by text × pattern.
    size_t t = 0, p = 0;
    size_t starP = std::string::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool listFilesInDir(const std::string& folder, std::list<std::string>& files, const std::string& pattern)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir)
        return false;
    // In name order: the order of readdir differs between file systems, and
    // callers take the first file that suits them.
    std::vector<std::string> found;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        std::string path = combinePath(folder, name);
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            continue;
        // Directories, block devices and sockets are never listed.
        if (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))
            continue;
        if (pattern.empty() || match(name, pattern))
            found.push_back(std::move(path));
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return true;
}

std::list<std::string> listFiles(const std::string& folder, const std::string& pattern)
{
    std::list<std::string> files;
    listFilesInDir(folder, files, pattern);
    return files;
}

std::string combinePath(const std::string& first, const std::string& second)
{
    std::string path = first;
    if (!first.empty() && !second.empty() && first.back() != '/')
        path += '/';
    path.append(!second.empty() && second[0] == '/' ? second.substr(1) : second);
    return path;
}

std::string appPath()
{
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started == nullptr)
        return {};
    std::string name = started;  // dirname may change its argument
    char absolute[PATH_MAX];
    if (realpath(dirname(name.data()), absolute) == nullptr)
        return {};
    return absolute;
}

std::string changeToAppPath()
{
    const std::string folder = appPath();
    if (folder.empty() || chdir(folder.c_str()) != 0)
        return {};
    return folder;
}

std::string getProcessId()
{
    return std::to_string(getpid());
}

bool moveFile(const std::string& source, const std::string& destination)
{
    return std::rename(source.c_str(), destination.c_str()) == 0;
}

bool deleteFile(const std::string& path)
{
    return unlink(path.c_str()) == 0;
}

bool fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

} // namespace Utils

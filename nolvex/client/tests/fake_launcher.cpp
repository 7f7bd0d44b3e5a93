// Stands in for the terminal's program launcher: appends its arguments and
// its open descriptors to the file named by FAKE_LAUNCHER_RECORD, one line
// each ("arg <text>", "fd <n>"), then "end".
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    const char* path = std::getenv("FAKE_LAUNCHER_RECORD");
    if (!path)
        return 2;
    // List the descriptors before opening the record file.
    int fds[256];
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const int fd = std::atoi(e->d_name);
            if (fd != own && count < 256)
                fds[count++] = fd;
        }
        closedir(dir);
    }
    FILE* out = std::fopen(path, "a");
    if (!out)
        return 2;
    for (int i = 1; i < argc; ++i)
        std::fprintf(out, "arg %s\n", argv[i]);
    for (int i = 0; i < count; ++i)
        std::fprintf(out, "fd %d\n", fds[i]);
    std::fprintf(out, "end\n");
    std::fclose(out);
    return 0;
}

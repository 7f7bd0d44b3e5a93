// Part of every program of a thread-checker build: where its reports go,
// from ULVO_TSAN_REPORT_PATH (a path and file name prefix, the process id is
// appended). Set here, once the shared libraries have started, instead of
// with log_path in TSAN_OPTIONS: the runtime applies that at its own start,
// before any library, and a path with a folder then leaves a program under
// umockdev's preload library outside its test bed (seen with Debian 12's
// packages); the same path set from here does not.
#include <sanitizer/common_interface_defs.h>

#include <cstdlib>

namespace {

const bool reportPathSet = [] {
    const char* path = std::getenv("ULVO_TSAN_REPORT_PATH");
    if (path && *path)
        __sanitizer_set_report_path(path);
    return true;
}();

} // namespace

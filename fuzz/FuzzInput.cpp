#include "FuzzInput.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <syslog.h>

namespace fuzz {

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz: property failed: %s\n", what);
    std::abort();
}

void quietLog()
{
    // The product logs at error level and below; none of it passes.
    setlogmask(LOG_MASK(LOG_EMERG));
}

std::string privateFile(const std::string& name)
{
    static std::filesystem::path folder;
    if (folder.empty()) {
        char pattern[] = "/tmp/fuzz.XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        folder = pattern;
        std::atexit([] { std::filesystem::remove_all(folder); });
    }
    return (folder / name).string();
}

} // namespace fuzz

#include "FuzzInput.h"

#include <cstdio>
#include <cstdlib>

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

} // namespace fuzz

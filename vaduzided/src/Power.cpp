#include "Power.h"

#include <string>

#include "Log.h"
#include "Process.h"

namespace Vaduzided::Power {

namespace {

int call(const std::string& tool)
{
    Log::info("[Vaduzided::Power] Calling '%s'", tool.c_str());
    const Process::Result result = Process::run({tool});
    return result.started ? 0 : result.error;
}

} // namespace

int reboot()
{
    return call("reboot");
}

int shutdown()
{
    return call("poweroff");
}

} // namespace Vaduzided::Power

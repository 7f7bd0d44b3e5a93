// The terminal service's settings file as read at start (completed with the
// defaults and written back), then read again. A file that is not a JSON
// object is refused with an exception and left as it was.
#include "FuzzSettingsFile.h"

#include "Config.h"

#include <stdexcept>

namespace {

nlohmann::json start(const std::string& path)
{
    Config config(path);
    return config.store().toJson();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::settingsFile("orsine.json", data, size);
    nlohmann::json first;
    try {
        first = start(path);
    } catch (const std::exception&) {
        return 0;  // refused; the service does not start
    }
    fuzz::expectSameSettings(first, start(path));
    return 0;
}

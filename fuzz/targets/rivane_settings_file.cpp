// The card manager's settings file as read at start (unusable ones give
// way to the defaults, which are written in their place), saved and read
// again.
#include "FuzzSettingsFile.h"

#include "Config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Config first(fuzz::settingsFile("rivane.json", data, size));
    const std::string saved = fuzz::privateFile("rivane-saved.json");
    if (!first.saveToFile(saved))
        fuzz::fail("the settings read could not be saved");
    const Config again(saved);
    fuzz::expectSameSettings(first.document(), again.document());
    return 0;
}

// The system inspector's settings table against a config/set payload.
#include "FuzzSettings.h"

#include "Manager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz::checkSettings(Vaduzided::Manager::schema(), data, size);
}

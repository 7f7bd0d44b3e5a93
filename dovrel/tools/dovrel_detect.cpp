// Detects the printer behind a device node as the service does and prints
// what it found: "model: ...", "firmware: ..." and "status: ..." lines, or
// "error: ..." and exit status 1.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "Dovrel.h"
#include "Log.h"

int main(int argc, char** argv)
{
    Log::open("dovrel_detect", true, false);
    Log::setLevel(Log::Info);
    const std::string device = argc > 1 ? argv[1] : "/dev/printer";
    try {
        auto driver = ulvo::Dovrel::Dovrel::driverFactory(device);
        std::printf("model: %s\n", driver->getModel().c_str());
        std::string firmware;
        try {
            firmware = driver->getFirmwareVersion();
        } catch (const std::invalid_argument& e) {
            firmware = std::string("(") + e.what() + ")";  // a printer that does not tell
        }
        std::printf("firmware: %s\n", firmware.c_str());
        std::printf("status: %s\n", driver->getStatus().toJson().dump().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
}

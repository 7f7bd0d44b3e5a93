// Dovrel's TCP printer command protocol: request lines ("@command args
// ...", or a text to print) answered as the service answers them, against
// a Dovrel without a printer.
#include "FuzzInput.h"

#include "API/TCP/Service.h"
#include "Dovrel.h"

#include <memory>
#include <stdexcept>

namespace {

using namespace ulvo::Dovrel;

std::unique_ptr<API::TCP::Service> service;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    auto core = std::make_shared<Dovrel>("/dev/null", fuzz::privateFile("dovrel.json"));
    service = std::make_unique<API::TCP::Service>(core, 0, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    while (input.left() > 0) {
        const std::string line = input.line();
        try {
            (void)service->parse(line);
        } catch (const std::exception&) {
            // answered "ERROR: -1" by the service
        }
    }
    return 0;
}

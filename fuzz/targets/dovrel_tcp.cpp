// Dovrel's TCP printer command protocol: request lines ("@command args
// ...", or a text to print) answered as the service answers them, the
// service running in front of a printer that keeps what it is sent (the
// ESC/POS generator without a device), so that every line reaches the
// command table and its handlers.
#include "FuzzInput.h"

#include "API/TCP/Service.h"
#include "Dovrel.h"
#include "FreePort.h"
#include "escpos_capture.h"

#include <memory>
#include <stdexcept>

namespace {

using namespace ulvo::Dovrel;

struct Rig {
    Rig()
    {
        core->start();
        service.start();
    }
    ~Rig()
    {
        service.stop();
        core->stop();
    }

    dovrel_test::CaptureDriver* driver = nullptr;
    std::shared_ptr<Dovrel> core = std::make_shared<Dovrel>(
        "/dev/printer", fuzz::privateFile("dovrel.json"), [this](const std::string&) -> Dovrel::DriverPtr {
            auto made = std::make_unique<dovrel_test::CaptureDriver>();
            driver = made.get();
            return made;
        });
    // Running: a page line is cut short while the service is stopped.
    API::TCP::Service service{core, testsupport::freeLoopbackPort(), false};
};

} // namespace

ULVO_FUZZ_RIG_INITIALIZE(Rig)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = fuzz::rig<Rig>();
    fuzz::Input input(data, size);
    while (input.left() > 0) {
        const std::string line = input.line();
        try {
            (void)rig.service.parse(line);
        } catch (const API::TCP::Service::LineCut&) {
            // Nothing here stops the service or connects a newer client.
            fuzz::fail("a line was cut before its commands ran");
        } catch (const std::exception&) {
            // answered "ERROR: -1" by the service
        }
    }
    // What the printer was sent is not kept from one input to the next.
    rig.driver->clear();
    return 0;
}

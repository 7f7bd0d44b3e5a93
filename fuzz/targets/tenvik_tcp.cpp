// Tenvik's TCP command lines, answered by the IO-board service against the
// simulated board on a pseudo-terminal (the real board link underneath),
// with system tools replaced by recording stand-ins.
#include "FuzzInput.h"

#include "board/Manager.h"
#include "lpc/LpcBoard.h"
#include "tcp/Service.h"

#include "PtyPair.h"
#include "TempDir.h"
#include "ToolStubs.h"

#include <memory>

namespace {

struct Rig {
    testsupport::ToolStubs stubs;
    testsupport::TempDir program;  // the program's folder
    testsupport::PtyPair line;
    sim::LpcBoard board{line};
    std::shared_ptr<ulvo::Board::Manager> manager =
        std::make_shared<ulvo::Board::Manager>(line.slavePath(), program.path());
    ulvo::Board::TCP::Service service{manager, 0, false};

    ~Rig() { manager->stop(); }
};

} // namespace

ULVO_FUZZ_RIG_INITIALIZE(Rig)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = fuzz::rig<Rig>();
    fuzz::Input input(data, size);
    while (input.left() > 0)
        (void)rig.service.parse(input.line());
    return 0;
}

// Printer detection through udev in a umockdev test bed: a USB serial
// converter whose interfaces are named "Quad RS232-HS", a ttyUSB0 with the
// simulated mPlus2 or CAPD247 at its far end, or a USB printer node usb/lp0
// with the simulated TL60 or CAPD247, and "/dev/printer" linked to it. (umockdev
// only redirects links whose target exists in the bed: absolute and dangling
// links are tested on the plain file system in detection_test.cpp.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "CheckedChild.h"
#include "Mosquitto.h"

namespace {

struct Case {
    const char* name;
    std::string options;
    std::vector<std::string> expected;  // in the output, in any order
    int status;
};

std::string runInBed(const std::string& options, int& status)
{
    return testsupport::runCommand(std::string(PRINTER_TESTBED) + " " + options + " -- " + DOVREL_DETECT +
                                       " /dev/printer 2>&1",
                                   &status);
}

TEST(DetectionInTestBed, UsbIdentityPicksTheDriver)
{
    const Case cases[] = {
        {"mPlus2 behind interface 00", "--interface 00",
         {"Opening device /dev/printer -> /dev/ttyUSB0", "udev matched [4] 'bInterfaceNumber' = '00'",
          "udev matched [4] 'bInterfaceProtocol' = 'ff'", "udev matched [4] 'interface' = 'Quad RS232-HS'",
          "model: PLUSII-USB, mPLUS2/PLUS2", "firmware: 1.07", "\"outOfPaper\":false"},
         0},
        {"a PLUS4 out of paper", "--model ff --paper 0c", {"model: PLUS4", "\"outOfPaper\":true"}, 0},
        {"interface 02 is the CAPD247's", "--personality capd247 --interface 02",
         {"udev matched [3] 'bInterfaceNumber' = '02'", "udev matched [3] 'interface' = 'Quad RS232-HS'",
          "model: SII Printer", "firmware: 5", "\"platenOpen\":false"},
         0},
        {"the CAPD247 on its own USB printer node",
         "--personality capd247 --node usb --id-vendor 0619 --id-product 0116 "
         "--interface-name 'Interface0 Bidirectional' --product 'SII LTPDx47 Series.'",
         {"Opening device /dev/printer -> /dev/usb/lp0", "udev matched [2] 'idVendor' = '0619'",
          "udev matched [2] 'idProduct' = '0116'", "udev matched [2] 'interface' = 'Interface0 Bidirectional'",
          "udev matched [2] 'product' = 'SII LTPDx47 Series.'", "model: SII Printer", "firmware: 5"},
         0},
        {"a USB printer node without MFG:SII; is no CAPD247",
         "--personality capd247 --node usb --device-id 'MFG:Other;MDL:CAPD247;' --id-vendor 0619 --id-product 0116 "
         "--interface-name 'Interface0 Bidirectional' --product 'SII LTPDx47 Series.'",
         {"error: sii_api_open_device(/dev/usb/lp0) failed: 'Device open error'"}, 1},
        {"TL60 of CUSTOM Engineering", "--personality tl60 --manufacturer 'CUSTOM Engineering S.p.A.' --product TL60",
         {"Opening device /dev/printer -> /dev/usb/lp0",
          "udev matched [0] 'manufacturer' = 'CUSTOM Engineering S.p.A.'", "udev matched [0] 'product' = 'TL60'",
          "model: Custom TL60", "firmware: (Operation not supported.)", "\"outOfPaper\":false"},
         0},
        {"TL60 of Custom Engineering", "--personality tl60 --manufacturer 'Custom Engineering S.p.A.' --product TL60",
         {"udev matched [1] 'manufacturer' = 'Custom Engineering S.p.A.'", "udev matched [1] 'product' = 'TL60'",
          "model: Custom TL60"},
         0},
        {"another interface number", "--interface 01", {"error: Device not recognised"}, 1},
        {"another converter", "--product 'Dual RS232'", {"error: Device not recognised"}, 1},
        {"no link", "--link ''", {"error: Printer device not recognised"}, 1},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string output = runInBed(c.options, status);
        EXPECT_EQ(status, c.status) << c.name << "\n" << output;
        for (const std::string& text : c.expected)
            EXPECT_NE(output.find(text), std::string::npos) << c.name << ": " << text << "\n" << output;
    }
}

TEST(DetectionInTestBed, NullDeviceIsNoPrinter)
{
    int status = -1;
    const std::string output =
        testsupport::runCommand(std::string(DOVREL_DETECT) + " /dev/null 2>&1", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("error: Device not recognised"), std::string::npos) << output;
}

#if defined(__SANITIZE_THREAD__)
// The thread checker sees what read() does under the test bed: its runtime
// comes ahead of umockdev's preload library, whose wrappers call libc
// directly. A byte read into a buffer on one thread while another looks at
// it without a lock is reported.
char gBuffer[1];

__attribute__((noinline)) void readIntoTheBuffer(int fd)
{
    EXPECT_EQ(::read(fd, gBuffer, 1), 1);
}

__attribute__((noinline)) char lookedAtOnTheMainThread()
{
    return gBuffer[0];
}

TEST(CheckerInTestBed, ChildReadsOnAThread)
{
    if (!std::getenv("ULVO_READ_CHECK"))
        GTEST_SKIP() << "run in the test bed by CheckerInTestBed.ARaceOnAReadBufferIsReported";
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "x", 1), 1);
    std::thread reader(readIntoTheBuffer, ends[0]);
    char seen = 0;
    for (int i = 0; i < 200 && seen != 'x'; ++i) {
        seen = lookedAtOnTheMainThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(CheckerInTestBed, ARaceOnAReadBufferIsReported)
{
    const testsupport::CheckedRun run = testsupport::runChecked(
        "ULVO_READ_CHECK=1", "", std::string(PRINTER_TESTBED) + " -- /proc/" + std::to_string(getpid()) +
                                     "/exe --gtest_filter=CheckerInTestBed.ChildReadsOnAThread");
    EXPECT_EQ(run.status, 66) << run.output << run.reports;
    EXPECT_TRUE(run.reported("readIntoTheBuffer") && run.reported("lookedAtOnTheMainThread")) << run.reports;
}
#endif

} // namespace

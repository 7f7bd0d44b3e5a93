// The CAPD247 device layer: the connection a path stands for, opening USB
// nodes (device seam over a raw pty) and serial lines (ptys), bounded
// writes, resets and closing, and the result texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "LineChecks.h"
#include "Printers/Seiko/CAPD247/Device.h"
#include "PtyPair.h"
#include "device_seam.h"

using namespace ulvo::Dovrel::Printers::Seiko::CAPD247;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the CAPD247 device calls against pseudo-terminals instead of a printer. The path picks the
// connection, which decides how a device is opened and reset: USB checks the device ID and uses a
// soft reset, serial sets up the line and sends a break, parallel opens non-blocking and uses the
// port's reset request. DeviceSeam redirects device paths and counts control requests, while
// PtyPair shows the bytes that arrived and the line settings. A successful open yields a handle
// that must be given back with sii_api_close_device().
TEST(Capd247Device, ConnectionFromPath)
{
    // /dev/usb/lp0 also contains lp, so usb has to win over it. Case matters, or /dev/ttyUSB0
    // would not be serial, and a path that fits nothing, such as /tmp/printer, counts as serial.
    struct Case {
        const char* path;
        SiiConnection connection;
    } const cases[] = {
        {"/dev/usb/lp0", SII_USB},       {"/dev/ttyS1", SII_SERIAL},  {"/dev/lp0", SII_PARALLEL},
        {"/dev/parport0", SII_PARALLEL}, {"/dev/ttyUSB0", SII_SERIAL}, {"/tmp/printer", SII_SERIAL},
        {"/dev/usbmon0", SII_USB},
    };
    for (const Case& c : cases)
        EXPECT_EQ(connectionOf(c.path), c.connection) << c.path;
}

TEST(Capd247Device, ResultTexts)
{
    // The codes are written as numbers, so renumbering the constants would show here. Values such
    // as -10, -17 and the positive 1 share the text of -8.
    const std::pair<int, const char*> cases[] = {
        {0, "Function succeeded"}, {-1, "Null argument"}, {-2, "Argument is out of range"},
        {-3, "Device access error"}, {-4, "Timeout error"}, {-5, "Read no data"},
        {-6, "Memory allocation error"}, {-7, "Device select error"}, {-8, "Undefined error"},
        {-10, "Undefined error"}, {-11, "Device open error"}, {-12, "Device busy"},
        {-13, "Unauthorized access mode"}, {-14, "Invalid device"}, {-15, "Device close error"},
        {-16, "Device reset error"}, {-17, "Undefined error"}, {1, "Undefined error"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_STREQ(sii_api_error_text(code), text) << code;
}

TEST(Capd247Device, NullArgumentsAndZeroLength)
{
    sii_device_handle* handle = nullptr;
    size_t written = 7;
    const uint8_t byte = 0;
    EXPECT_EQ(sii_api_open_device(nullptr, "/dev/ttyS0"), SII_NULL_ARGUMENT);
    EXPECT_EQ(sii_api_open_device(&handle, nullptr), SII_NULL_ARGUMENT);
    EXPECT_EQ(sii_api_write_device(nullptr, &byte, 1, &written), SII_NULL_ARGUMENT);
    // The descriptor is -1, so the argument checks must return before the device is used.
    sii_device_handle fake{SII_SERIAL, -1};
    EXPECT_EQ(sii_api_write_device(&fake, nullptr, 1, &written), SII_NULL_ARGUMENT);
    EXPECT_EQ(sii_api_write_device(&fake, &byte, 1, nullptr), SII_NULL_ARGUMENT);
    EXPECT_EQ(sii_api_write_device(&fake, &byte, 0, &written), SII_OUT_OF_RANGE);
    EXPECT_EQ(written, 7u);  // nothing touched
    EXPECT_EQ(sii_api_reset_device(nullptr), SII_NULL_ARGUMENT);
    EXPECT_EQ(sii_api_close_device(nullptr), SII_NULL_ARGUMENT);
    EXPECT_EQ(sii_api_open_device(&handle, "/nonexistent/ttyX"), SII_OPEN_ERROR);
    EXPECT_EQ(handle, nullptr);
}

// Each test gets a new pty and seam. The path keeps its USB meaning for connectionOf(), while the
// bytes written reach the terminal.
class UsbNode : public ::testing::Test {
protected:
    testsupport::PtyPair pty;
    dovrel_test::DeviceSeam seam;
    void SetUp() override { seam.map("/dev/usb/lp0", pty.slavePath()); }
};

TEST_F(UsbNode, DeviceIdDecides)
{
    // The fields may come in a different order, but the manufacturer alone is not enough: MFG:SII
    // without the rest is refused.
    struct Case {
        std::string id;
        bool answers;
        int result;
    } const cases[] = {
        {"MFG:SII;CMD:ESC/POS;MDL:CAPD247;", true, SII_OK},
        {"CMD:ESC/POS;MDL:CAPD247;MFG:SII;", true, SII_OK},
        {"MFG:Custom;CMD:ESC/POS;MDL:TL60;", true, SII_OPEN_ERROR},
        {"MFG:SII", true, SII_OPEN_ERROR},
        {"", false, SII_OPEN_ERROR},  // not a printer-class node (ENOTTY)
    };
    for (const Case& c : cases) {
        seam.setDeviceId(c.id, c.answers);
        // The seam counts closes across the whole loop, so only the difference tells about this
        // case. A refused open returns no handle, so the open call must close the descriptor
        // itself or it would leak.
        const int closesBefore = seam.closes;
        sii_device_handle* handle = nullptr;
        EXPECT_EQ(sii_api_open_device(&handle, "/dev/usb/lp0"), c.result) << c.id;
        // O_NONBLOCK is in the mask to prove its absence: USB nodes are opened blocking, unlike
        // the parallel port.
        EXPECT_EQ(seam.lastOpenFlags & (O_RDWR | O_EXCL | O_NONBLOCK), O_RDWR | O_EXCL) << c.id;
        if (c.result == SII_OK) {
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(handle->connection, SII_USB);
            EXPECT_EQ(sii_api_reset_device(handle), SII_OK);
            EXPECT_EQ(sii_api_close_device(handle), SII_OK);
        } else {
            EXPECT_EQ(handle, nullptr) << c.id;
            EXPECT_EQ(seam.closes, closesBefore + 1) << "the refused node is closed: " << c.id;
        }
    }
    EXPECT_EQ(seam.softResets, 2);
}

TEST_F(UsbNode, WritesInBlocksOf1024)
{
    sii_device_handle* handle = nullptr;
    ASSERT_EQ(sii_api_open_device(&handle, "/dev/usb/lp0"), SII_OK);
    Bytes data(1500);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    size_t written = 0;
    EXPECT_EQ(sii_api_write_device(handle, data.data(), data.size(), &written), SII_OK);
    // A short write still returns SII_OK, so a caller has to check written and send the remaining
    // 476 bytes in another call.
    EXPECT_EQ(written, 1024u);
    const Bytes arrived = pty.readExactly(1500, std::chrono::milliseconds(300));
    EXPECT_EQ(arrived, Bytes(data.begin(), data.begin() + 1024));
    EXPECT_EQ(sii_api_close_device(handle), SII_OK);
}

TEST_F(UsbNode, UnwritableNodeTimesOut)
{
    sii_device_handle* handle = nullptr;
    ASSERT_EQ(sii_api_open_device(&handle, "/dev/usb/lp0"), SII_OK);
    // Nobody reads the far end: fill the line until it takes nothing more.
    const int filler = ::open(pty.slavePath().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(filler, 0);
    // The kernel moves written bytes on to the far end in the background: fill
    // again after a pause until nothing more goes in.
    const Bytes block(4096, 'x');
    // The loop ends only after a pass in which no write succeeded. The filler is non-blocking, so
    // a full line makes write() return -1 instead of hanging the test.
    for (bool more = true; more;) {
        more = false;
        while (::write(filler, block.data(), block.size()) > 0)
            more = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(filler);
    // Unlike refused arguments, a timeout does set the count: 9 must become 0.
    size_t written = 9;
    const Bytes data(10, 'y');
    EXPECT_EQ(write_device(handle->fd, data.data(), data.size(), &written, std::chrono::milliseconds(200)), SII_TIMEOUT);
    EXPECT_EQ(written, 0u);
    EXPECT_STREQ(sii_api_error_text(SII_TIMEOUT), "Timeout error");
    EXPECT_EQ(sii_api_close_device(handle), SII_OK);
}

TEST(Capd247Serial, OpenWriteBreakAndRestore)
{
    testsupport::PtyPair pty;
    dovrel_test::DeviceSeam seam;  // counts the break, the line itself is the pty
    // Taken before the open, which changes the line, because the close must bring these settings
    // back.
    const termios before = pty.slaveSettings();
    sii_device_handle* handle = nullptr;
    ASSERT_EQ(sii_api_open_device(&handle, pty.slavePath().c_str()), SII_OK);
    EXPECT_EQ(handle->connection, SII_SERIAL);
    const termios line = pty.slaveSettings();
    EXPECT_EQ(pty.slaveBaud(), 115200u);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(line.c_cc[VMIN], 0);
    EXPECT_EQ(line.c_cc[VTIME], 0);

    // The asynchronous write falls back to a plain write on a tty: each
    // byte arrives once.
    const Bytes data = {0x1B, 0x40, 0x0A, 0x0D, 0x41};
    size_t written = 0;
    EXPECT_EQ(sii_api_write_device(handle, data.data(), data.size(), &written), SII_OK);
    EXPECT_EQ(written, data.size());
    // The 0x0A must arrive alone: with terminal output processing still on it could arrive as 0x0D
    // 0x0A.
    EXPECT_EQ(pty.read(std::chrono::milliseconds(1000), std::chrono::milliseconds(100)), data);

    EXPECT_EQ(sii_api_reset_device(handle), SII_OK);
    EXPECT_EQ(seam.breaks, 1);
    EXPECT_EQ(sii_api_close_device(handle), SII_OK);
    testsupport::expectSameLineSettings(before, pty.slaveSettings());
}

TEST(Capd247Parallel, OpensNonBlockingAndResets)
{
    testsupport::PtyPair pty;
    dovrel_test::DeviceSeam seam;
    seam.map("/dev/lp0", pty.slavePath());
    sii_device_handle* handle = nullptr;
    ASSERT_EQ(sii_api_open_device(&handle, "/dev/lp0"), SII_OK);
    EXPECT_EQ(handle->connection, SII_PARALLEL);
    EXPECT_EQ(seam.lastOpenFlags & (O_RDWR | O_EXCL | O_NONBLOCK), O_RDWR | O_EXCL | O_NONBLOCK);
    // Taken after the open, so the comparison at the end covers what the resets change, not what
    // the open did.
    const termios before = pty.slaveSettings();

    EXPECT_EQ(sii_api_reset_device(handle), SII_OK);  // LPGETIRQ answers: LPRESET
    EXPECT_EQ(seam.lpResets, 1);
    seam.setParallel(EINVAL, true);  // no LPGETIRQ: the older request number
    EXPECT_EQ(sii_api_reset_device(handle), SII_OK);
    EXPECT_EQ(seam.lpResetFallbacks, 1);
    seam.setParallel(EIO, false);
    EXPECT_EQ(sii_api_reset_device(handle), SII_RESET_ERROR);
    // Failed attempts count too: the EIO round still went through LPRESET, taking the count from 1
    // to 2.
    EXPECT_EQ(seam.lpResets, 2);
    // The handle stays usable after a failed reset. The settings are compared after all four
    // resets, so the failed one is covered too.
    seam.setParallel(0, true);
    EXPECT_EQ(sii_api_reset_device(handle), SII_OK);
    // The terminal settings switched off around the reset are back.
    testsupport::expectSameLineSettings(before, pty.slaveSettings());
    EXPECT_EQ(sii_api_close_device(handle), SII_OK);
}

} // namespace

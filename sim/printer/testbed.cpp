// Runs a command in a umockdev test bed holding a USB printer: a USB device,
// its interface and either a ttyUSB0 (a USB serial converter; the mPlus2's and
// the CAPD247's default) or a printer-class node usb/lp0 (the TL60's
// default) whose far end is the simulated printer, with "/dev/printer" linked
// to it. The printer node answers the device-ID request with --device-id
// (by default the personality's maker) and the soft reset.
//
//   printer_testbed [--personality mplus2|tl60|capd247] [--interface NN]
//                   [--product TEXT] [--interface-name TEXT]
//                   [--manufacturer TEXT] [--id-vendor HEX4] [--id-product HEX4]
//                   [--node usb|tty] [--device-id TEXT] [--link TARGET]
//                   [--model HEX] [--paper HEX] [--record DIR]
//                   -- command [argument...]
//
// With --record the launcher keeps DIR up to date while the command runs:
// "lines.txt" holds the printed text lines (printer bytes), "picture-N.pbm"
// each printed picture, "qr.txt" the QR codes the CAPD247 printed (letter,
// blank, data, one a line), "block.txt" the CAPD247's memory switches in
// hexadecimal; writing a hexadecimal paper-sensor byte to
// DIR/paper changes what the printer reports, writing 1 or 0 to DIR/platen
// opens or closes the CAPD247's platen, and each new text in DIR/readerror
// makes the next read of a USB printer node fail with EIO (the text is
// copied to DIR/readerror.armed once it is).
//
// The command runs under umockdev's preload library (a sanitizer build's
// runtime ahead of it); the launcher passes SIGTERM, SIGINT and SIGHUP on to
// it, waits for it and exits with its status. Attributes follow the
// mPlus2's USB serial converter unless given.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <umockdev.h>

#include "common/TestBedCommand.h"
#include "printer/Printer.h"

namespace {

// What the device's requests are answered with, shared with umockdev's worker thread.
struct Requests {
    std::mutex lock;  // the worker's reads of the ID before its end
    std::string deviceId;
    std::atomic<bool> failNextRead{false};
};

constexpr gulong kGetDeviceId = 0x84005001;  // the USB printer class's device ID, 1024 bytes
constexpr gulong kSoftReset = 0x5007;

// The requests a line's or printer node's far end cannot answer: exclusive
// use of a line, and the USB printer class's device ID and soft reset.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    auto* requests = static_cast<Requests*>(data);
    const gulong request = umockdev_ioctl_client_get_request(client);
    if (request == TIOCEXCL || request == TIOCNXCL || request == kSoftReset) {
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    if (request == kGetDeviceId) {
        GError* error = nullptr;
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, 1024, &error);
        if (buffer == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        std::lock_guard hold(requests->lock);
        const size_t length = std::min<size_t>(requests->deviceId.size(), 1021);
        std::memset(buffer->data, 0, 1024);
        buffer->data[0] = guint8((length + 2) >> 8);
        buffer->data[1] = guint8((length + 2) & 0xFF);
        std::memcpy(buffer->data + 2, requests->deviceId.data(), length);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    return FALSE;
}

// One read fails with EIO when asked; every other read reaches the line.
gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    auto* requests = static_cast<Requests*>(data);
    if (!requests->failNextRead.exchange(false))
        return FALSE;
    umockdev_ioctl_client_complete(client, -1, EIO);
    return TRUE;
}

// Mirrors the printer's record into a folder and takes paper changes from it.
void record(sim::Printer& printer, Requests& requests, const std::string& folder, const std::atomic<bool>& done)
{
    size_t lineCount = 0, pictureCount = 0, qrCount = 0;
    std::string paper, platen, readError;
    std::vector<uint8_t> block;
    while (!done) {
        const std::vector<std::string> lines = printer.lines();
        if (lines.size() != lineCount) {
            lineCount = lines.size();
            std::ofstream file(folder + "/lines.txt.tmp", std::ios::binary | std::ios::trunc);
            for (const std::string& line : lines)
                file << line << '\n';
            file.close();
            std::rename((folder + "/lines.txt.tmp").c_str(), (folder + "/lines.txt").c_str());
        }
        const std::vector<sim::Printer::Picture> pictures = printer.pictures();
        for (; pictureCount < pictures.size(); ++pictureCount) {
            const std::string name = folder + "/picture-" + std::to_string(pictureCount + 1) + ".pbm";
            sim::Printer::writePbm(pictures[pictureCount], name + ".tmp");
            std::rename((name + ".tmp").c_str(), name.c_str());
        }
        const std::vector<sim::Printer::Qr> qrs = printer.qrCodes();
        if (qrs.size() != qrCount) {
            qrCount = qrs.size();
            std::ofstream file(folder + "/qr.txt.tmp", std::ios::binary | std::ios::trunc);
            for (const sim::Printer::Qr& qr : qrs)
                file << char(qr.letter ? qr.letter : '0') << ' ' << qr.data << '\n';
            file.close();
            std::rename((folder + "/qr.txt.tmp").c_str(), (folder + "/qr.txt").c_str());
        }
        if (const std::vector<uint8_t> now = printer.block(); now != block) {
            block = now;
            std::ofstream file(folder + "/block.txt.tmp", std::ios::trunc);
            for (uint8_t byte : block) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02x", byte);
                file << hex;
            }
            file << '\n';
            file.close();
            std::rename((folder + "/block.txt.tmp").c_str(), (folder + "/block.txt").c_str());
        }
        // Each new text in "readerror" makes the next read fail.
        std::ifstream readControl(folder + "/readerror");
        std::stringstream readText;
        readText << readControl.rdbuf();
        if (readControl && readText.str() != readError) {
            readError = readText.str();
            requests.failNextRead = true;
            // Tells a waiting test that the failure is armed.
            std::ofstream(folder + "/readerror.armed.tmp", std::ios::trunc) << readError;
            std::rename((folder + "/readerror.armed.tmp").c_str(), (folder + "/readerror.armed").c_str());
        }
        std::ifstream platenControl(folder + "/platen");
        std::stringstream platenText;
        platenText << platenControl.rdbuf();
        if (platenControl && platenText.str() != platen) {
            platen = platenText.str();
            printer.setPlatenOpen(platen.find('1') != std::string::npos);
        }
        std::ifstream control(folder + "/paper");
        std::stringstream text;
        text << control.rdbuf();
        if (control && text.str() != paper) {
            paper = text.str();
            printer.setPaper(uint8_t(std::strtoul(paper.c_str(), nullptr, 16)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int usage()
{
    std::fprintf(stderr, "usage: printer_testbed [--personality mplus2|tl60|capd247] [--interface NN] "
                         "[--product TEXT] [--interface-name TEXT] [--manufacturer TEXT] [--id-vendor HEX4] "
                         "[--id-product HEX4] [--node usb|tty] [--device-id TEXT] [--link TARGET] [--model HEX] "
                         "[--paper HEX] [--record DIR] "
                         "-- command [argument...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    sim::TestBedCommand bedCommand;  // before any thread starts
    std::string interfaceNumber = "00";
    std::string product = "Quad RS232-HS";
    std::string interfaceName;
    std::string manufacturer = "FTDI";
    std::string idVendor = "0403", idProduct = "6011";
    std::string link;
    std::string node;
    Requests requests;
    bool deviceIdGiven = false;
    std::string recordDir;
    sim::Printer::Options options;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc)
            return usage();
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--interface")
            interfaceNumber = value;
        else if (option == "--product")
            product = value;
        else if (option == "--interface-name")
            interfaceName = value;
        else if (option == "--manufacturer")
            manufacturer = value;
        else if (option == "--id-vendor")
            idVendor = value;
        else if (option == "--id-product")
            idProduct = value;
        else if (option == "--personality" && value == "mplus2")
            options.personality = sim::Printer::Personality::MPlus2;
        else if (option == "--personality" && value == "tl60")
            options.personality = sim::Printer::Personality::TL60;
        else if (option == "--personality" && value == "capd247")
            options.personality = sim::Printer::Personality::CAPD247;
        else if (option == "--link")
            link = value.empty() ? "-" : value;
        else if (option == "--node" && (value == "usb" || value == "tty"))
            node = value;
        else if (option == "--device-id") {
            requests.deviceId = value;
            deviceIdGiven = true;
        }
        else if (option == "--model")
            options.modelId = uint8_t(std::strtoul(value.c_str(), nullptr, 16));
        else if (option == "--record")
            recordDir = value;
        else if (option == "--paper")
            options.paper = uint8_t(std::strtoul(value.c_str(), nullptr, 16));
        else
            return usage();
    }
    if (i + 1 >= argc)
        return usage();
    char** command = argv + i + 1;
    if (interfaceName.empty())
        interfaceName = product;
    if (node.empty())
        node = options.personality == sim::Printer::Personality::TL60 ? "usb" : "tty";
    const bool usb = node == "usb";
    const std::string devnode = usb ? "/dev/usb/lp0" : "/dev/ttyUSB0";
    if (link.empty())
        link = usb ? "usb/lp0" : "ttyUSB0";
    else if (link == "-")
        link.clear();
    if (!deviceIdGiven)
        requests.deviceId = options.personality == sim::Printer::Personality::CAPD247
                                ? "MFG:SII;CMD:ESC/POS;MDL:CAPD247;CLS:PRINTER;"
                                : "MFG:CUSTOM Engineering S.p.A.;CMD:ESC/POS;MDL:TL60;CLS:PRINTER;";

    // The device node first, then its parents, as umockdev-record writes them.
    const std::string device =
        usb ? "P: /devices/pci0000:00/usb1/1-1/1-1:1.0/usbmisc/lp0\n"
              "N: usb/lp0\n"
              "E: DEVNAME=/dev/usb/lp0\nE: MAJOR=180\nE: MINOR=0\nE: SUBSYSTEM=usbmisc\n"
              "A: dev=180:0\n"
            : "P: /devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0\n"
              "N: ttyUSB0\n"
              "E: DEVNAME=/dev/ttyUSB0\nE: MAJOR=188\nE: MINOR=0\nE: SUBSYSTEM=tty\n"
              "A: dev=188:0\n";
    const std::string description =
        device +
        "\n"
        "P: /devices/pci0000:00/usb1/1-1/1-1:1.0\n"
        "E: DEVTYPE=usb_interface\nE: DRIVER=" + std::string(usb ? "usblp" : "ftdi_sio") + "\nE: SUBSYSTEM=usb\n"
        "A: bInterfaceClass=" + std::string(usb ? "07" : "ff") + "\nA: bInterfaceNumber=" + interfaceNumber +
        "\nA: bInterfaceProtocol=" + std::string(usb ? "02" : "ff") + "\n"
        "A: interface=" + interfaceName + "\n"
        "\n"
        "P: /devices/pci0000:00/usb1/1-1\n"
        "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n"
        "A: idProduct=" + idProduct + "\nA: idVendor=" + idVendor + "\nA: manufacturer=" + manufacturer +
        "\nA: product=" + product + "\n";
    UMockdevTestbed* bed = umockdev_testbed_new();
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed, description.c_str(), &error)) {
        std::fprintf(stderr, "printer_testbed: could not build the test bed: %s\n", error ? error->message : "");
        return 1;
    }
    gchar* root = umockdev_testbed_get_root_dir(bed);
    const std::string printerLink = std::string(root) + "/dev/printer";
    if (!link.empty() && ::symlink(link.c_str(), printerLink.c_str()) != 0) {
        std::perror("printer_testbed: symlink");
        return 1;
    }
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), &requests);
    if (usb)  // reads of a line are left alone: each one through the handler costs a round trip
        g_signal_connect(handler, "handle-read", G_CALLBACK(onRead), &requests);
    if (!umockdev_testbed_attach_ioctl(bed, devnode.c_str(), handler, &error)) {
        std::fprintf(stderr, "printer_testbed: no ioctl handler: %s\n", error ? error->message : "");
        return 1;
    }
    const int master = umockdev_testbed_get_dev_fd(bed, devnode.c_str());
    if (master < 0) {
        std::fprintf(stderr, "printer_testbed: no far end for %s\n", devnode.c_str());
        return 1;
    }
    if (usb) {
        // A printer node passes bytes unchanged: no line discipline at work.
        termios raw{};
        if (::tcgetattr(master, &raw) == 0) {
            cfmakeraw(&raw);
            ::tcsetattr(master, TCSANOW, &raw);
        }
    }
    sim::Printer printer(master, options);

    if (!bedCommand.start(command, "printer_testbed"))
        return 1;
    std::atomic<bool> done = false;
    std::thread recorder;
    if (!recordDir.empty())
        recorder = std::thread(record, std::ref(printer), std::ref(requests), recordDir, std::cref(done));
    const int status = bedCommand.wait();
    done = true;
    if (recorder.joinable())
        recorder.join();
    if (std::getenv("PRINTER_TESTBED_DEBUG"))
        std::fprintf(stderr, "printer_testbed: the printer received %zu bytes\n", printer.received().size());
    g_free(root);
    g_object_unref(bed);
    g_object_unref(handler);
    // umockdev has ended its worker inside GLib, which the thread checker
    // cannot see: taking the lock orders the worker's last read before the
    // requests go.
    { const std::lock_guard last(requests.lock); }
    return status;
}

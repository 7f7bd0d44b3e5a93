// Runs a command in a umockdev test bed holding a USB serial printer: a USB
// device, its interface and a ttyUSB0 whose far end is the simulated printer,
// with "/dev/printer" linked to it.
//
//   printer_testbed [--personality mplus2|tl60|capd247] [--interface NN]
//                   [--product TEXT] [--interface-name TEXT]
//                   [--manufacturer TEXT] [--id-vendor HEX4] [--id-product HEX4]
//                   [--link TARGET] [--model HEX] [--paper HEX] [--record DIR]
//                   -- command [argument...]
//
// With --record the launcher keeps DIR up to date while the command runs:
// "lines.txt" holds the printed text lines (printer bytes), "picture-N.pbm"
// each printed picture, "qr.txt" the QR codes the CAPD247 printed (letter,
// blank, data, one a line); writing a hexadecimal paper-sensor byte to
// DIR/paper changes what the printer reports, writing 1 or 0 to DIR/platen
// opens or closes the CAPD247's platen.
//
// The command runs under umockdev's preload library; the launcher exits
// with its status. Attributes follow the mPlus2's USB serial converter
// unless given.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <umockdev.h>

#include "printer/Printer.h"

namespace {

// Mirrors the printer's record into a folder and takes paper changes from it.
void record(sim::Printer& printer, const std::string& folder, const std::atomic<bool>& done)
{
    size_t lineCount = 0, pictureCount = 0, qrCount = 0;
    std::string paper, platen;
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
                         "[--id-product HEX4] [--link TARGET] [--model HEX] [--paper HEX] [--record DIR] "
                         "-- command [argument...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string interfaceNumber = "00";
    std::string product = "Quad RS232-HS";
    std::string interfaceName;
    std::string manufacturer = "FTDI";
    std::string idVendor = "0403", idProduct = "6011";
    std::string link = "ttyUSB0";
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
            link = value;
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

    // The tty first, then its parents, as umockdev-record writes them.
    const std::string description =
        "P: /devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0\n"
        "N: ttyUSB0\n"
        "E: DEVNAME=/dev/ttyUSB0\nE: MAJOR=188\nE: MINOR=0\nE: SUBSYSTEM=tty\n"
        "A: dev=188:0\n"
        "\n"
        "P: /devices/pci0000:00/usb1/1-1/1-1:1.0\n"
        "E: DEVTYPE=usb_interface\nE: DRIVER=ftdi_sio\nE: SUBSYSTEM=usb\n"
        "A: bInterfaceClass=ff\nA: bInterfaceNumber=" + interfaceNumber + "\nA: bInterfaceProtocol=ff\n"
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
    const int master = umockdev_testbed_get_dev_fd(bed, "/dev/ttyUSB0");
    if (master < 0) {
        std::fprintf(stderr, "printer_testbed: no far end for /dev/ttyUSB0\n");
        return 1;
    }
    sim::Printer printer(master, options);

    const pid_t child = ::fork();
    if (child == 0) {
        std::string preload = "libumockdev-preload.so.0";
        if (const char* existing = std::getenv("LD_PRELOAD"); existing && *existing)
            preload += std::string(":") + existing;
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        // A sanitizer build would refuse a preload library placed before its runtime.
        std::string asan = "verify_asan_link_order=0";
        if (const char* existing = std::getenv("ASAN_OPTIONS"); existing && *existing)
            asan += std::string(":") + existing;
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        ::execvp(command[0], command);
        std::perror("printer_testbed: exec");
        ::_exit(127);
    }
    std::atomic<bool> done = false;
    std::thread recorder;
    if (!recordDir.empty())
        recorder = std::thread(record, std::ref(printer), recordDir, std::cref(done));
    int status = 0;
    ::waitpid(child, &status, 0);
    done = true;
    if (recorder.joinable())
        recorder.join();
    if (std::getenv("PRINTER_TESTBED_DEBUG"))
        std::fprintf(stderr, "printer_testbed: the printer received %zu bytes\n", printer.received().size());
    g_free(root);
    g_object_unref(bed);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

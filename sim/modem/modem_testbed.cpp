// Runs a command in a umockdev test bed holding a cellular modem on USB: the
// USB device (PRODUCT as the modem reports it), its AT and GNSS serial
// interfaces with tty nodes, and the fixed names the location service opens
// ("/dev/ec25.at", "/dev/ec25.gps" and so on) linked to them. The far end of
// the AT node is the simulated modem; the simulated receiver's NMEA stream is
// relayed to the far end of the GNSS node.
//
//   modem_testbed [--model EC25|UC20|SIM7100] [--track FILE] [--rate HZ]
//                 -- command [argument...]
//
// The command runs under umockdev's preload library (a sanitizer build's
// runtime ahead of it); the launcher passes SIGTERM, SIGINT and SIGHUP on to
// it, waits for it and exits with its status.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <umockdev.h>

#include "common/TestBedCommand.h"
#include "modem/CellularModem.h"

namespace {

struct Layout {
    const char* product; // PRODUCT of the USB device
    const char* idVendor;
    const char* idProduct;
    const char* name;    // the fixed names' stem
};

Layout layoutOf(sim::ModemModel model)
{
    switch (model) {
    case sim::ModemModel::UC20:
        return {"5c6/9003/0", "05c6", "9003", "uc20"};
    case sim::ModemModel::SIM7100:
        return {"1e0e/9001/0", "1e0e", "9001", "sim7100"};
    case sim::ModemModel::EC25:
        break;
    }
    return {"2c7c/125/318", "2c7c", "0125", "ec25"};
}

// The line requests a pseudo-terminal cannot take through umockdev: exclusive use.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    if (request == TIOCEXCL || request == TIOCNXCL) {
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    return FALSE;
}

void makeRaw(int fd)
{
    termios raw{};
    if (::tcgetattr(fd, &raw) == 0) {
        cfmakeraw(&raw);
        ::tcsetattr(fd, TCSANOW, &raw);
    }
}

// Copies the receiver's stream to the GNSS node's far end until stopped.
void relay(const std::string& from, int to, const std::atomic<bool>& stop)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (in < 0)
        return;
    makeRaw(in);
    char buffer[1024];
    while (!stop) {
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n <= 0)
            break;
        // Nobody reading: drop what does not fit rather than stall.
        if (::write(to, buffer, size_t(n)) < 0 && errno != EAGAIN)
            break;
    }
    ::close(in);
}

int usage()
{
    std::fprintf(stderr, "usage: modem_testbed [--model EC25|UC20|SIM7100] [--track FILE] [--rate HZ] "
                         "-- command [argument...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    sim::TestBedCommand bedCommand;  // before any thread starts
    sim::CellularModem::Options options;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc)
            return usage();
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--model") {
            const auto model = sim::modelNamed(value);
            if (!model)
                return usage();
            options.model = *model;
        } else if (option == "--track") {
            options.track = sim::readEpochs(value);
        } else if (option == "--rate") {
            options.rateHz = std::atof(value.c_str());
            if (options.rateHz <= 0)
                return usage();
        } else {
            return usage();
        }
    }
    if (i + 1 >= argc)
        return usage();
    char** command = argv + i + 1;
    const Layout layout = layoutOf(options.model);

    // Child devices first, then their parents, as umockdev-record writes them.
    const std::string usb = "/devices/pci0000:00/usb1/1-1";
    auto tty = [&](const std::string& node, int minor, const std::string& interface) {
        return "P: " + usb + "/1-1:1." + interface + "/" + node + "/tty/" + node + "\nN: " + node
               + "\nE: DEVNAME=/dev/" + node + "\nE: MAJOR=188\nE: MINOR=" + std::to_string(minor)
               + "\nE: SUBSYSTEM=tty\nA: dev=188:" + std::to_string(minor) + "\n\n"
               + "P: " + usb + "/1-1:1." + interface + "\nE: DEVTYPE=usb_interface\nE: DRIVER=option\n"
               + "E: SUBSYSTEM=usb\nA: bInterfaceNumber=0" + interface + "\n\n";
    };
    const std::string description = tty("ttyUSB1", 1, "1") + tty("ttyUSB2", 2, "2") + "P: " + usb
                                    + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: PRODUCT=" + layout.product
                                    + "\nA: idVendor=" + layout.idVendor + "\nA: idProduct=" + layout.idProduct
                                    + "\n";
    UMockdevTestbed* bed = umockdev_testbed_new();
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed, description.c_str(), &error)) {
        std::fprintf(stderr, "modem_testbed: could not build the test bed: %s\n", error ? error->message : "");
        return 1;
    }
    gchar* root = umockdev_testbed_get_root_dir(bed);
    const std::string dev = std::string(root) + "/dev/";
    const std::string atName = std::string(layout.name) + ".at", gnssName = std::string(layout.name) + ".gps";
    if (::symlink("ttyUSB2", (dev + atName).c_str()) != 0 || ::symlink("ttyUSB1", (dev + gnssName).c_str()) != 0) {
        std::perror("modem_testbed: symlink");
        return 1;
    }
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), nullptr);
    // The nodes under their own names and under the fixed names: the preload
    // library looks a handler up by the name a file was opened with.
    for (const std::string& node : {std::string("/dev/ttyUSB1"), std::string("/dev/ttyUSB2"), "/dev/" + atName,
                                    "/dev/" + gnssName}) {
        if (!umockdev_testbed_attach_ioctl(bed, node.c_str(), handler, &error)) {
            std::fprintf(stderr, "modem_testbed: no ioctl handler: %s\n", error ? error->message : "");
            return 1;
        }
    }
    const int atMaster = umockdev_testbed_get_dev_fd(bed, "/dev/ttyUSB2");
    const int gnssMaster = umockdev_testbed_get_dev_fd(bed, "/dev/ttyUSB1");
    if (atMaster < 0 || gnssMaster < 0) {
        std::fprintf(stderr, "modem_testbed: no far end for the modem's nodes\n");
        return 1;
    }
    // The near ends stay open here: the far ends never see a hang-up between
    // the command's opens.
    const int atNear = ::open((dev + "ttyUSB2").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int gnssNear = ::open((dev + "ttyUSB1").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    for (int fd : {atNear, gnssNear})
        if (fd >= 0)
            makeRaw(fd);
    ::fcntl(gnssMaster, F_SETFL, ::fcntl(gnssMaster, F_GETFL) | O_NONBLOCK);

    options.atMaster = atMaster;
    options.atLink = "/dev/" + atName;
    auto modem = std::make_unique<sim::CellularModem>(options);
    std::atomic<bool> stop = false;
    std::thread relayer(relay, modem->gnssPath(), gnssMaster, std::cref(stop));

    const int status = bedCommand.start(command, "modem_testbed") ? bedCommand.wait() : 1;
    stop = true;
    relayer.join();
    modem.reset();
    for (int fd : {atNear, gnssNear})
        if (fd >= 0)
            ::close(fd);
    g_free(root);
    g_object_unref(bed);
    g_object_unref(handler);
    return status;
}

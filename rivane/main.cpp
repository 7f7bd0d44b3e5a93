// Rivane, the contactless-card manager: reads its options and "rivane.conf"
// from its own folder, builds the reader and the card engine, starts the
// MQTT and TCP interfaces when enabled, and runs the engine on this thread.
#include "Config.h"
#include "InstanceLock.h"
#include "MQTTService.h"
#include "RFIDManager.h"
#include "TCPService.h"
#include "Version.h"

#include "Common/NFCReader.h"
#include "OptionNumber.h"
#include "StopSignals.h"
#include "Log.h"
#include "Utils.h"

#include <getopt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace {

using Rivane::Version;

void printUsage()
{
    std::printf("A sockets server for managing ULVO DESFire EV1 cards (Product ID#3).\n"
                "Usage:\n"
                "  rivane [options] /path/to/rfid/device\n"
                "Options:\n"
                "  -h, --help    : Print this screen and exit.\n"
                "  -V, --version : Print version and exit.\n"
                "  -v, --verbose : Print debug messages.\n"
                "  -g, --global  : Listen on any TCP address, not just localhost.\n"
                "  -p, --port    : Listen on the specified TCP port. Default is 1415.\n"
                "  -b, --baud    : Specifies serial port baud rate (in case of serial device).\n"
                "  -f, --config  : Specifies configuration file. Ddefault is ./rivane.conf.\n"
                "  -e, --stderr  : Print messages to stderr as well as syslog. Default is OFF.\n"
                "  -c, --color   : Use colors for log messages. Default is OFF.\n"
                "Example:\n"
                "  rivane -v /dev/rfid\n"
                "\n");
}

struct Options {
    int verbose = 0;
    bool toStderr = false;
    bool colors = false;
    std::string configPath = "rivane.conf";
    long baud = -1;
    long port = -1;
    int global = -1;
    std::string device;
    bool hasDevice = false;
};

// The services and the engine, released in the reverse order of their making;
// a started service is stopped and its thread ended before it goes.
struct Running {
    std::shared_ptr<NFC::Reader> reader;
    std::unique_ptr<RFID::Manager> manager;
    std::unique_ptr<IPC::MQTT::Service> mqtt;
    std::unique_ptr<IPC::TCP::Service> tcp;

    ~Running()
    {
        if (tcp) {
            tcp->stop();
            tcp->waitStop();
        }
        if (mqtt) {
            mqtt->stop();
            mqtt->waitStop();
        }
        tcp.reset();
        mqtt.reset();
        manager.reset();
        reader.reset();
    }
};

} // namespace

namespace {

// The engine's loop, once main runs it: a stop signal ends it, and main then
// stops the services in order. A signal before (the settings read, the broker
// awaited, the services starting) is kept: main asks for it at each step and
// stops in the same order without running the engine.
class EngineStop {
public:
    // The engine main is about to run; false when a stop came first.
    bool running(RFID::Manager* engine)
    {
        const std::lock_guard lock(m_lock);
        if (m_asked)
            return false;
        m_engine = engine;
        return true;
    }
    void ended() { m_ended.store(true); }
    bool asked() const
    {
        const std::lock_guard lock(m_lock);
        return m_asked;
    }
    void onSignal(int signal)
    {
        Log::info("Signal caught: %s [%d]", strsignal(signal), signal);
        RFID::Manager* engine = nullptr;
        {
            const std::lock_guard lock(m_lock);
            m_asked = true;
            engine = m_engine;
        }
        if (!engine)
            return;  // main sees it before it runs the engine
        // Again until the loop ends: a stop asked just before the loop
        // starts would be lost.
        while (!m_ended.load()) {
            engine->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    mutable std::mutex m_lock;
    bool m_asked = false;               // guarded by m_lock
    RFID::Manager* m_engine = nullptr;  // guarded by m_lock
    std::atomic<bool> m_ended{false};
};

} // namespace

int main(int argc, char** argv)
{
    StopSignals::take();
    EngineStop engineStop;
    const StopSignalThread stopSignals([&engineStop](int signal) { engineStop.onSignal(signal); });
    Log::open("rivane", false, false);
    Log::info("ULVO Rivane v%s (%s, %s)", Version, __DATE__, __TIME__);
    const std::string folder = Utils::changeToAppPath();
    Log::info("Changed to application path : %s", folder.c_str());
    std::printf("ULVO Rivane v%s (%s, %s)\n", Version, __DATE__, __TIME__);
    std::fflush(stdout);

    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},     {"version", no_argument, nullptr, 'V'},
        {"verbose", no_argument, nullptr, 'v'},  {"baud", required_argument, nullptr, 'b'},
        {"global", no_argument, nullptr, 'g'},   {"port", required_argument, nullptr, 'p'},
        {"config", required_argument, nullptr, 'f'}, {"stderr", no_argument, nullptr, 'e'},
        {"color", no_argument, nullptr, 'c'},    {nullptr, 0, nullptr, 0},
    };
    Options options;
    for (int c; (c = getopt_long(argc, argv, "hVvb:gp:f:ec", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            printUsage();
            return 0;
        case 'V':
            return 0;
        case 'v':
            ++options.verbose;
            break;
        case 'b':
            if (const auto baud = optionNumber("-b", optarg, 1, 4000000))
                options.baud = *baud;
            else
                return 255;
            break;
        case 'g':
            options.global = 0;
            break;
        case 'p':
            if (const auto port = optionNumber("-p", optarg, 1, 65535))
                options.port = *port;
            else
                return 255;
            break;
        case 'f':
            options.configPath = optarg;
            break;
        case 'e':
            options.toStderr = true;
            break;
        case 'c':
            options.colors = true;
            break;
        default:
            std::printf("ERROR: Invalid option.\n");
            return 255;
        }
    }
    if (optind < argc) {
        options.device = argv[optind];
        options.hasDevice = true;
    }

    Log::open("rivane", options.toStderr, options.colors);
    Log::setLevel(options.verbose > 0 ? Log::Debug : Log::Info);

    // One copy per settings file, before it is touched.
    const InstanceLock instance("rivane", {InstanceLock::settingsFile(options.configPath)});
    if (!instance)
        return InstanceLock::refused(instance);

    std::unique_ptr<Config> config;
    try {
        config = std::make_unique<Config>(options.configPath);
        if (options.hasDevice)
            config->rfid().setDevice(options.device);
        if (options.global != -1)
            config->tcp().setLocalonly(false);
        if (options.port != -1)
            config->tcp().setListenPort(static_cast<int32_t>(options.port));
        if (options.baud != -1)
            config->rfid().setBaudrate(static_cast<uint32_t>(options.baud));

        // And per reader line, before it is opened.
        const InstanceLock line("rivane", {InstanceLock::device(config->rfid().device())});
        if (!line)
            return InstanceLock::refused(line);

        Running running;
        running.reader = std::make_shared<NFC::Reader>();
        running.manager = std::make_unique<RFID::Manager>(config->rfid(), running.reader);
        running.manager->setOwnBase(config->mqtt().base());
        if (config->mqtt().enabled()) {
            running.mqtt = std::make_unique<IPC::MQTT::Service>(config->mqtt(), *running.manager);
            running.mqtt->keepBrokerBeside(options.configPath);
            running.mqtt->run(false);
            // A stop while the broker is awaited ends the start in order.
            while (!running.mqtt->waitConnected(100) && !engineStop.asked()) {
            }
        }
        if (config->tcp().enabled() && !engineStop.asked()) {
            running.tcp = std::make_unique<IPC::TCP::Service>(config->tcp(), *running.manager);
            running.tcp->run(false);
        }
        if (engineStop.running(running.manager.get()))
            running.manager->runSync();
        else
            Log::info("Stopped before the reader was opened.");
        engineStop.ended();
    } catch (const std::exception& e) {
        engineStop.ended();
        std::printf("ERROR: %s\n", e.what());
        return 255;
    }
    return 0;
}

// Dovrel: the ticket printer behind one device node, offered over MQTT and a
// TCP line protocol.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <pthread.h>

#include "API/MQTT/Service.h"
#include "API/TCP/Service.h"
#include "CommandLine.h"
#include "Dovrel.h"
#include "Log.h"
#include "String.h"
#include "Version.h"

using namespace ulvo::Dovrel;

namespace {

std::shared_ptr<API::TCP::Service> tcpServicePtr;
std::shared_ptr<API::MQTT::Service> mqttServicePtr;
std::shared_ptr<Dovrel> dovrel;

// SIGTERM and SIGINT are blocked in every thread (they inherit the mask) and
// taken by the main thread with sigwait, so the stop sequence runs in an
// ordinary thread context rather than in a signal handler.
sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// In the order TCP, MQTT, core.
void stopAll()
{
    if (tcpServicePtr)
        tcpServicePtr->stop();
    if (mqttServicePtr)
        mqttServicePtr->stop();
    if (dovrel)
        dovrel->stop();
}

} // namespace

int main(int argc, char* argv[])
{
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string device = getDefaultDevicePath();
    std::string configFile = getDefaultConfigFile();
    uint32_t port = getDefaultPort();
    int level = 2;
    bool global = false;

    CommandLine commandLine(String::format("%s v%s (%s, %s)", getProjectDescription().c_str(),
                                           getProjectVersion().c_str(), __DATE__, __TIME__));
    commandLine.option("device,-d,--device", device, "Device. Default is '" + device + "'.");
    commandLine.option("-f,--conf", configFile, "Configuration file. Default is '" + configFile + "'.");
    commandLine.option("-p,--port", port, "Listen on this port. Default is '" + std::to_string(port) + "'.");
    commandLine.option("--verbose", level, "Sets verbosity level of log messages.");
    commandLine.flag("-g,--global", "Listen on any address, not just localhost.");
    commandLine.flag("-V,--version", "Print version and exit.");
    commandLine.flag("-e,--stderr", "Print messages to stderr as well as syslog.");
    commandLine.flag("-v", "Increases verbosity level of log messages by 1.");
    if (const std::optional<int> status = commandLine.parse(argc, argv))
        return *status;
    if (commandLine.count("-g") > 0)
        global = true;
    if (commandLine.count("-V") > 0) {
        std::cout << commandLine.help();
        return 0;
    }
    const bool toStderr = commandLine.count("-e") > 0;
    if (const size_t verbose = commandLine.count("-v"); verbose > 0)
        level = int(std::min<size_t>(verbose, 3));

    Log::open(argv[0], toStderr, true);
    Log::info("Dovrel started");
    Log::info("Log level is %d.", level);
    Log::setLevel(static_cast<Log::Level>(level >= 0 && level <= 2 ? level : 3));

    try {
        dovrel = std::make_shared<Dovrel>(device, configFile);
        tcpServicePtr = std::make_shared<API::TCP::Service>(dovrel, port, global);
        mqttServicePtr = std::make_shared<API::MQTT::Service>(dovrel, tcpServicePtr);
        dovrel->readConfigFile();
        dovrel->start();
        dovrel->writeConfigFile();
        tcpServicePtr->start();
        mqttServicePtr->start();
    } catch (const std::exception& e) {
        Log::error("%s", e.what());
        stopAll();
        return 1;
    }

    Log::debug("Main blocks here!");
    int signal = 0;
    while (sigwait(&signals, &signal) != 0 || (signal != SIGTERM && signal != SIGINT)) {
    }
    Log::info("Signal caught: %s [%d]", strsignal(signal), signal);
    stopAll();
    mqttServicePtr.reset();
    tcpServicePtr.reset();
    dovrel.reset();
    return 0;
}

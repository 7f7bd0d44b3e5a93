// Dovrel: the ticket printer behind one device node, offered over MQTT and a
// TCP line protocol.
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <pthread.h>

#include <CLI/CLI.hpp>

#include "API/MQTT/Service.h"
#include "API/TCP/Service.h"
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

    CLI::App app(String::format("%s v%s (%s, %s)", getProjectDescription().c_str(), getProjectVersion().c_str(),
                                __DATE__, __TIME__),
                 "");
    app.add_option("device,-d,--device", device, "Device. Default is '" + device + "'.");
    app.add_option("-f,--conf", configFile, "Configuration file. Default is '" + configFile + "'.");
    app.add_option("-p,--port", port, "Listen on this port. Default is '" + std::to_string(port) + "'.");
    app.add_option("--verbose", level, "Sets verbosity level of log messages.");
    app.add_flag("-g,--global")->description("Listen on any address, not just localhost.");
    app.add_flag("-V,--version")->description("Print version and exit.");
    app.add_flag("-e,--stderr")->description("Print messages to stderr as well as syslog.");
    app.add_flag("-v")->description("Increases verbosity level of log messages by 1.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (app.count("-g") || app.count("--global"))
        global = true;
    if (app.count("-V") || app.count("--version"))
        return app.exit(CLI::CallForHelp());
    const bool toStderr = app.count("-e") || app.count("--stderr");
    if (const size_t verbose = app.count("-v"); verbose > 0)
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

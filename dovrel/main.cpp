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


#include "API/MQTT/Service.h"
#include "API/TCP/Service.h"
#include "CommandLine.h"
#include "InstanceLock.h"
#include "StopSignals.h"
#include "Dovrel.h"
#include "Log.h"
#include "String.h"
#include "Version.h"

using namespace ulvo::Dovrel;

namespace {

std::shared_ptr<API::TCP::Service> tcpServicePtr;
std::shared_ptr<API::MQTT::Service> mqttServicePtr;
std::shared_ptr<Dovrel> dovrel;

// In the order TCP, MQTT, core.
void stopAll()
{
    // A long print on a service's thread gives way first.
    if (dovrel)
        dovrel->cutPrints();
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
    // Blocked in every thread (they inherit the mask) and taken by the main
    // thread, so the stop sequence runs outside a signal handler.
    const sigset_t signals = StopSignals::take();

    DeviceServiceOptions options{getDefaultDevicePath(), getDefaultConfigFile(), getDefaultPort()};
    const std::string banner = String::format("%s v%s (%s, %s)", getProjectDescription().c_str(),
                                              getProjectVersion().c_str(), __DATE__, __TIME__);
    if (const std::optional<int> status = parseDeviceService(banner, argc, argv, options))
        return *status;
    const std::string& device = options.device;
    const std::string& configFile = options.configFile;
    const uint32_t port = options.port;
    const int level = options.level;
    const bool global = options.global;
    const bool toStderr = options.toStderr;

    Log::open(argv[0], toStderr, options.colours ? Log::Colours::On : Log::Colours::OnTerminal);
    Log::info("Dovrel started");
    Log::info("Log level is %d.", level);
    Log::setLevel(static_cast<Log::Level>(level >= 0 && level <= 2 ? level : 3));

    // One copy per settings file and printer line, before either is touched.
    const InstanceLock instance("dovrel", {InstanceLock::settingsFile(configFile), InstanceLock::device(device)});
    if (!instance)
        return InstanceLock::refused(instance);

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
    const int signal = StopSignals::wait(signals);
    Log::info("Signal caught: %s [%d]", strsignal(signal), signal);
    stopAll();
    mqttServicePtr.reset();
    tcpServicePtr.reset();
    dovrel.reset();
    return 0;
}

// Tenvik, the IO-board service: finds the board, serves it under the MQTT
// base topic and on the TCP line protocol, and keeps the configuration file.
//
// SIGTERM and SIGINT are set to their default (whatever the process
// inherited), blocked before any thread starts and taken with sigwait on the
// main thread, so the stop runs outside a signal handler.
#include "Version.h"
#include "board/ConfigAdaptor.h"
#include "board/Manager.h"
#include "config/Config.h"
#include "mqtt/BoardMqttAdaptor.h"
#include "mqtt/ConfigMqttAdaptor.h"
#include "tcp/Service.h"

#include "CommandLine.h"
#include "InstanceLock.h"
#include "Log.h"
#include "MQTT/Client.h"
#include "StopSignals.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>

using namespace ulvo;

int main(int argc, char** argv)
{
    const sigset_t stopSignals = StopSignals::take();

    DeviceServiceOptions options{getDefaultDevice(), getDefaultConfigFile(), getDefaultPort()};
    const std::string banner = String::format("%s v%s (%s, %s)", getProjectDescription().c_str(),
                                              getProjectVersion().c_str(), getProgramBuildDate().c_str(),
                                              getProgramBuildTime().c_str());
    if (const std::optional<int> status = parseDeviceService(banner, argc, argv, options))
        return *status;
    const std::string& device = options.device;
    const std::string& configFile = options.configFile;
    const unsigned port = options.port;
    const bool global = options.global;
    const int verbose = options.level;

    Log::open(argv[0], options.toStderr, options.colours ? Log::Colours::On : Log::Colours::OnTerminal);
    Log::info("%s started", getProjectDescription().c_str());
    Log::info("Log level is %d.", verbose);
    Log::setLevel(verbose >= 0 && verbose <= 2 ? Log::Level(verbose) : Log::Debug);

    // One copy per settings file and board line, before either is touched.
    const InstanceLock instance("tenvik", {InstanceLock::settingsFile(configFile), InstanceLock::device(device)});
    if (!instance)
        return InstanceLock::refused(instance);

    // Resolved once, before any thread starts.
    const std::string appPath = Utils::appPath();

    std::shared_ptr<Config::Config> config;
    std::shared_ptr<Board::Manager> tenvik;
    std::shared_ptr<MQTT::Client> mqttClient;
    std::shared_ptr<Board::TCP::Service> tcpService;
    std::shared_ptr<Config::MqttAdaptor> configMqtt;
    std::shared_ptr<Board::MqttAdaptor> boardMqtt;
    try {
        config = std::make_shared<Config::Config>(configFile);
        tenvik = std::make_shared<Board::Manager>(device, appPath);
        mqttClient = std::make_shared<MQTT::Client>("ulvo/tenvik", "MQTT", MQTT::Client::Flavour::Board);
        // The info texts are cached from the board: no request is made for them.
        mqttClient->setQuickTrees({"info"});
        tcpService = std::make_shared<Board::TCP::Service>(tenvik, port, global);
        configMqtt = std::make_shared<Config::MqttAdaptor>(config, mqttClient);
        auto boardConfig = std::make_shared<Board::ConfigAdaptor>(config, tenvik);
        boardMqtt = std::make_shared<Board::MqttAdaptor>(tenvik, mqttClient);
        auto tcpConfig = std::make_shared<Board::TCP::ConfigAdaptor>(config, tcpService);

        tenvik->observerAttach(boardMqtt);
        tenvik->observerAttach(tcpService);
        mqttClient->observerAttach(boardMqtt);
        mqttClient->observerAttach(configMqtt);
        config->observerAttach(configMqtt);
        config->observerAttach(boardConfig);
        config->observerAttach(tcpConfig);

        config->update();
        mqttClient->start();
        tcpService->start();
    } catch (const std::exception& e) {
        Log::error("%s", e.what());
        if (mqttClient)
            mqttClient->close();
        if (tcpService)
            tcpService->stop();
        if (tenvik)
            tenvik->stop();
        return 1;
    }

    Log::debug("Main blocks here!");
    const int signal = StopSignals::wait(stopSignals);
    Log::info("Signal caught: %s [%d]", strsignal(signal), signal);
    // Ends the handlers before the board and the program go.
    mqttClient->close();
    tcpService->stop();
    tenvik->stop();
    return 0;
}

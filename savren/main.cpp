// Savren: keeps the passenger screen showing route, message and forecast
// received over MQTT.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <getopt.h>
#include <memory>
#include <string>

#include "API/MQTT/Service.h"
#include "InstanceLock.h"
#include "Log.h"
#include "Savren.h"

using namespace ulvo::Savren;

namespace {

// At file scope, but reset by main once run returns, so that the service normally ends there and
// not during static destruction. After an exception it lives until the process exits.
std::shared_ptr<API::MQTT::Service> mqttServicePtr;

void printUsage()
{
    printf("Usage:\n"
           "  savren [options]\n"
           "Options:\n"
           "  -h, --help    : Print this screen and exit.\n"
           "  -V, --version : Print version and exit.\n"
           "  -v, --verbose : Increases verbosity level of log messages.\n"
           "  -e, --stderr  : Print messages to stderr as well as syslog.\n"
           "  -c, --color   : Colour log messages also when stderr is no terminal.\n"
           "  -f, --conf    : Configuration file. Default is '%s'.\n"
           "Example:\n"
           "  savren -vvv -e\n"
           "\n",
           getDefaultConfigFile().c_str());
}

// The flags stay 0, so without SA_RESTART a blocking system call can return with EINTR when one of
// the signals arrives. main calls this before a service exists, so the handler may run while
// mqttServicePtr is still null.
void installSignalHandler()
{
    struct sigaction action = {};
    action.sa_handler = &API::MQTT::Service::signalStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

int main(int argc, char* argv[])
{
    printf("Savren v%s (%s, %s)\n", getProjectVersion().c_str(), __DATE__, __TIME__);
    // stdout is buffered when it is a pipe or a file; without the flush the version line would
    // show up late there.
    fflush(stdout);
    installSignalHandler();

    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},      {"version", no_argument, nullptr, 'V'},
        {"verbose", no_argument, nullptr, 'v'},   {"stderr", no_argument, nullptr, 'e'},
        {"conf", required_argument, nullptr, 'f'}, {"color", no_argument, nullptr, 'c'},
        {nullptr, 0, nullptr, 0},
    };
    int verbosity = 0;
    bool toStderr = false;
    bool colours = false;
    std::string configFile = getDefaultConfigFile();
    // Options take effect from left to right: "-h" ends the run before a bad option behind it is
    // seen, and the last "-f" wins.
    for (int option; (option = getopt_long(argc, argv, "hVvecf:", longOptions, nullptr)) != -1;) {
        switch (option) {
        case 'h':
            printUsage();
            return 0;
        case 'V':
            // The version line was already printed at the start of main.
            return 0;
        case 'v':
            ++verbosity;
            break;
        case 'e':
            toStderr = true;
            break;
        case 'c':
            colours = true;
            break;
        case 'f':
            configFile = optarg;
            break;
        // getopt_long gives '?' for an unknown option and also for "-f" without its value.
        default:
            printf("ERROR: Invalid option.\n");
            return -1;
        }
    }
    // No option takes a value left behind ("--verbose 2").
    if (optind < argc) {
        printf("ERROR: Invalid option.\n");
        return -1;
    }

    // Warnings always show: a refused setting of the file is one.
    const int level = std::clamp(verbosity, 1, 3);
    Log::open(argv[0], toStderr, colours ? Log::Colours::On : Log::Colours::OnTerminal);
    Log::info("Log level is %d.", level);
    Log::setLevel(static_cast<Log::Level>(level));
    Log::info("Savren started");

    // One copy per settings file, before it is touched.
    const InstanceLock instance("savren", {InstanceLock::settingsFile(configFile)});
    if (!instance)
        return InstanceLock::refused(instance);

    try {
        auto core = std::make_shared<Savren>(configFile);
        mqttServicePtr = std::make_shared<API::MQTT::Service>(core);
        // The service must be made before this call: it contributes its "mqtt" section to the
        // settings that activate reads and writes back. A settings file that is not a JSON object
        // makes activate throw, which ends in the handler below.
        core->activate();
        mqttServicePtr->run(true);
        mqttServicePtr.reset();
    } catch (const std::exception& e) {
        printf("ERROR: %s\n", e.what());
        return -1;
    }
    return 0;
}

// vaduzided: the system inspector's program.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>

#include "CommandLine.h"
#include "FtpClient.h"
#include "InstanceLock.h"
#include "Log.h"
#include "Manager.h"
#include "StopSignals.h"
#include "String.h"

int main(int argc, char** argv)
{
    using namespace Vaduzided;
    std::string configFile = getDefaultConfigFile();
    unsigned verbose = 2;
    bool toStderr = false;
    const std::string banner = String::format("%s v%s (%s, %s)", getProjectDescription().c_str(),
                                              getProjectVersion().c_str(), __DATE__, __TIME__);

    CommandLine commandLine(banner);
    commandLine.option("-f,--conf", configFile, "Configuration file. Default is '" + configFile + "'.");
    commandLine.option("--verbose", verbose, "Sets verbosity level of log messages (0 errors ... 3 debug).", 0, 3);
    bool version = false;
    commandLine.flag("-V,--version", version, "Print version and exit.");
    commandLine.flag("-e,--stderr", toStderr, "Print messages to stderr as well as syslog.");
    bool colours = false;
    commandLine.flag("-c,--color", colours, "Colour log messages also when stderr is no terminal.");
    int more = 0;
    commandLine.flag("-v", more, "Increases verbosity level of log messages by 1.");
    if (const std::optional<int> status = commandLine.parse(argc, argv))
        return *status;
    if (version) {
        std::cout << commandLine.version() << '\n';
        return 0;
    }
    if (more > 0)
        verbose = std::min<unsigned>(static_cast<unsigned>(more), 3);

    std::ios::sync_with_stdio(false);
    Log::open("vaduzided", toStderr, colours ? Log::Colours::On : Log::Colours::OnTerminal);
    Log::info("%s", banner.c_str());
    Log::info("Vaduzided started");
    Log::info("Log level is %d.", static_cast<int>(verbose));
    Log::setLevel(verbose <= 2 ? static_cast<Log::Level>(verbose) : Log::Debug);

    // One copy per settings file, before it is touched.
    const InstanceLock instance("vaduzided", {InstanceLock::settingsFile(configFile)});
    if (!instance)
        return InstanceLock::refused(instance);

    // Blocked before the Manager starts any thread, so that only sigwait
    // below receives them.
    const sigset_t signals = StopSignals::take();

    // libcurl's global set-up is not thread-safe: once, before any thread.
    FtpClient::globalInit();
    {
        Manager manager(configFile);
        manager.start();
        Log::debug("Main blocks here!");
        const int caught = StopSignals::wait(signals);
        Log::info("Signal caught: %s [%d]", strsignal(caught), caught);
        manager.stop();
    }
    return 0;
}

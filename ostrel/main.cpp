// Ostrel, the network manager: follows NetworkManager and ModemManager on the
// system bus and reports and steers the network devices over MQTT.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "Config.h"
#include "Engine.h"
#include "InstanceLock.h"
#include "Log.h"
#include "OptionNumber.h"
#include "StopSignals.h"

namespace {

constexpr const char* Version = "1.0.18";

// OSTREL_WIFI_SCAN_MS, the Wi-Fi scan period for tests: whole milliseconds
// from 100 to one hour; anything else keeps the default and says so.
void applyScanPeriod(Ostrel::Engine& engine)
{
    const QString text = qEnvironmentVariable("OSTREL_WIFI_SCAN_MS");
    if (text.isEmpty())
        return;
    bool ok = false;
    const int ms = text.toInt(&ok, 10);
    if (!ok || ms < 100 || ms > 3600000) {
        std::fprintf(stderr, "ostrel: OSTREL_WIFI_SCAN_MS '%s' is not 100..3600000 ms, scanning every %d ms\n",
                     qUtf8Printable(text), Ostrel::Engine::DefaultScanPeriodMs);
        return;
    }
    engine.setScanPeriod(ms);
}

} // namespace

int main(int argc, char* argv[])
{
    // Whatever the process inherited (a background job ignores SIGINT), a
    // stop signal ends the event loop, and the engine is deleted in order.
    StopSignals::take();
    QCoreApplication::setOrganizationName("ULVO");
    QCoreApplication::setOrganizationDomain("ulvo.example");
    QCoreApplication::setApplicationVersion(Version);
    QCoreApplication::setApplicationName("ostrel");
    std::printf("ostrel v%s (%s, %s)\n", Version, __DATE__, __TIME__);
    std::fflush(stdout);

    QCoreApplication app(argc, argv);
    const QString defaultConfig = QCoreApplication::applicationDirPath() + "/ostrel.conf";

    QCommandLineParser parser;
    parser.setApplicationDescription("An MQTT service for managing network devices and connections.");
    const QCommandLineOption help({"h", "help"}, "Displays help information and exits.");
    const QCommandLineOption version({"V", "version"}, "Displays version and exits.");
    const QCommandLineOption verbose({"v", "verbose"}, "Sets verbosity level: 0=err, 1=warn, 2=info(default), 3=debug",
                                     "level", "2");
    const QCommandLineOption toStderr({"e", "stderr"}, "Log to stderr as well as syslog.");
    const QCommandLineOption color({"c", "color"}, "Use VT100 color codes in log.");
    const QCommandLineOption configFile({"f", "config"}, "Specifies configuration file (default is ./ostrel.conf).",
                                        "filename", defaultConfig);
    parser.addOptions({help, version, verbose, toStderr, color, configFile});
    parser.process(app);

    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(version))
        return 0;

    const auto level = optionNumber("-v", parser.value(verbose).toUtf8().constData(), 0, 3);
    if (!level)
        return 1;

    static const char identity[] = "ostrel";
    Log::open(identity, parser.isSet(toStderr), parser.isSet(color));
    Log::setLevel(Log::Level(*level));

    // One copy per settings file, before it is touched.
    const InstanceLock instance("ostrel", {InstanceLock::settingsFile(Ostrel::Config::fileFor(parser.value(configFile)).toStdString())});
    if (!instance)
        return InstanceLock::refused(instance);

    auto* engine = new Ostrel::Engine(parser.value(configFile));
    // Tests and the run command point the usage accounting elsewhere.
    engine->setUsagePaths(qEnvironmentVariable("OSTREL_COUNTER_DIR"), qEnvironmentVariable("OSTREL_SNAPSHOT"));
    applyScanPeriod(*engine);
    engine->start();
    int status = 0;
    {
        // The signal thread wakes the event loop through a pipe, which the
        // loop reads before it quits on its own thread: no Qt object crosses
        // threads (a queued call would, under Qt's own lock, which the thread
        // checker cannot see).
        int wake[2] = {-1, -1};
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            Log::error("No pipe for the stop signals: %s", strerror(errno));
            delete engine;
            return 1;
        }
        {
            QSocketNotifier woken(wake[0], QSocketNotifier::Read);
            QObject::connect(&woken, &QSocketNotifier::activated, &app, [&wake] {
                char byte = 0;
                while (::read(wake[0], &byte, 1) > 0) {
                }
                QCoreApplication::quit();
            });
            const StopSignalThread stopSignals([&wake](int signal) {
                Log::info("Signal caught: %s [%d]", strsignal(signal), signal);
                const char byte = 1;
                [[maybe_unused]] const ssize_t written = ::write(wake[1], &byte, 1);
            });
            status = app.exec();
        }
        ::close(wake[0]);
        ::close(wake[1]);
    }
    delete engine;
    return status;
}

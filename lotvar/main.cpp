// Lotvar, the location service: the GPS half and the location half in one
// Qt process, each with a broker connection of its own.
#include <QCoreApplication>
#include <QDebug>
#include <QTextCodec>

#include <csignal>

#include "Engine.h"
#include "Identity.h"
#include "InstanceLock.h"
#include "manager/CLI.h"
#include "manager/Logger.h"
#include "manager/Settings.h"
#include "UnixSignals.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    lotvar::setIdentity();
    catchUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP});
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    // One copy per settings file, before it is touched.
    const InstanceLock instance("lotvar", {InstanceLock::settingsFile(manager::Settings::startFile().toStdString())});
    if (!instance) {
        qCritical().noquote() << QString::fromStdString("Not started: " + instance.problem() + ".");
        return 1;
    }

    // The command line is read before anything else logs: a bad one prints
    // its reason and the usage alone. Records go through our log from here,
    // and until the options and the settings file say where, to standard
    // error as well (the settings file's own complaints among them).
    manager::Logger& logger = manager::Logger::instance();
    const QVariantMap options = manager::CLI(QString()).parse();
    logger.setStderr(true);
    Engine engine;
    engine.start(options);
    return app.exec();
}

// Lotvar, the location service: the GPS half and the location half in one
// Qt process, each with a broker connection of its own.
#include <QCoreApplication>
#include <QTextCodec>

#include <csignal>

#include "Engine.h"
#include "Identity.h"
#include "UnixSignals.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    lotvar::setIdentity();
    catchUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP});
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    Engine engine;
    engine.start();
    return app.exec();
}

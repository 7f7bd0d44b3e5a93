/*
 * Turns the process's arguments into a map that holds only what the user gave, so the caller can
 * tell an absent option from a chosen value. The constructor logs how the program was started, and
 * parse() then checks syntax, stray arguments, help and version before it looks at values. Bad
 * input ends the process inside parse(), so a caller needs no error path. The application object
 * must exist first, as name, version and arguments come from it.
 */
#include "manager/CLI.h"

#include "OptionNumber.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>

#include <cstdio>

#include "manager/Logger.h"

#ifndef LOTVAR_BUILD_TYPE
#define LOTVAR_BUILD_TYPE "Release"
#endif

namespace manager {

namespace {

const QString CLITag = QStringLiteral("[CLI] ");

// A bad command line: logged, and named on standard error above the usage
// (the log may go to syslog alone); exits 1.
[[noreturn]] void refuse(QCommandLineParser& parser, const QString& why)
{
    qCritical().noquote() << CLITag + why;
    // Skipped when the log already writes to standard error, where the reason would otherwise
    // appear twice.
    if (!Logger::instance().getStderr())
        std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName().toLower()), qPrintable(why));
    // Prints the usage and exits, which is what lets this function be declared as not returning.
    parser.showHelp(1);
}

} // namespace

CLI::CLI(const QString& name) : m_name(name.isEmpty() ? QCoreApplication::applicationName() : name)
{
    qInfo().noquote() << CLITag + "Starting '" + m_name + " " + QCoreApplication::applicationVersion() + " "
                             + LOTVAR_BUILD_TYPE + " " + __DATE__ + " " + __TIME__ + "' "
                             + QCoreApplication::arguments().join(' ');
}

QVariantMap CLI::parse() const
{
    QCommandLineParser parser;
    const QCommandLineOption help({"h", "help"}, "Displays help information and exits.");
    // A capital V, because the lower-case letter sets the verbosity; Qt's ready-made version
    // option would claim -v as well.
    const QCommandLineOption version({"V", "version"}, "Displays version and exits.");
    const QCommandLineOption verbose({"v", "verbose"}, "Sets verbosity level: 0=err, 1=warn, 2=info(default), 3=debug",
                                     "level");
    const QCommandLineOption toStderr({"e", "stderr"}, "Log to stderr as well as syslog.");
    const QCommandLineOption color({"c", "color"}, "Use VT100 color codes in log.");
    const QCommandLineOption save({"s", "saveConf"}, "Saves effective configuration file in the specified file.");
    const QCommandLineOption config({"f", "config"},
                                    "Specifies configuration file (default is ./" + m_name + ".conf", "filename");
    parser.addOptions({help, version, verbose, toStderr, color, save, config});

    // parse() reports a failure instead of exiting as process() would, so the reason can be logged
    // through refuse().
    if (!parser.parse(QCoreApplication::arguments()))
        refuse(parser, parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        refuse(parser, "No positional arguments expected.");
    // Help comes before version: with both given, only the usage is printed. Both calls exit with
    // 0.
    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();

    QVariantMap options;
    if (parser.isSet(verbose)) {
        // When the option is repeated, the last value counts: "-v 1 -v 3" gives 3.
        const QString text = parser.value(verbose);
        // A number from 0 to 3; else the option and its range are named on
        // standard error.
        const auto level = optionNumber("-v", text.toUtf8().constData(), 0, 3);
        // Tests for a missing number, not for zero, so "-v 0" is accepted as a level.
        if (!level) {
            qCritical().noquote() << CLITag + "Can not parse given (" + text + ") verbose level.";
            parser.showHelp(1);
        }
        qInfo().noquote() << CLITag + "Log level overridden from user: " + QString::number(*level);
        options.insert("level", int(*level));
    }
    if (parser.isSet(toStderr))
        options.insert("stderr", true);
    if (parser.isSet(color))
        options.insert("color", true);
    if (parser.isSet(save))
        options.insert("save", true);
    // Passed on as typed; whether the file exists is not checked here.
    if (parser.isSet(config))
        options.insert("conf", parser.value(config));
    return options;
}

} // namespace manager

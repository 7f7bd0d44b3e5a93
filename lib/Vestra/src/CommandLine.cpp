/*
 * Wraps the CLI11 parser behind plain options and flags, and builds on it the shared command line
 * of the device services. Options are registered first, with references to the caller's variables;
 * parse then fills these and reports whether the program should end, and the counts are read after
 * that. parseDeviceService follows this order and turns counts into fields of its options.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

namespace {

// The range of a numeric option. A value that is no whole number at all is
// left to the conversion, which refuses it as such (104); a number outside
// the range is refused as out of range (105), negative ones included.
template <typename T>
CLI::Validator within(T min, T max)
{
    const CLI::Range range(min, max);
    // An empty string means accepted. The range is captured by value because the validator
    // outlives this call. For 1 to 65535, "70000" gets the range's message, while "abc" passes
    // here and fails in the conversion.
    return CLI::Validator(
        [range](std::string& text) {
            long long number = 0;
            return CLI::detail::lexical_cast(text, number) ? range(text) : std::string();
        },
        range.get_description());
}

} // namespace

CommandLine::CommandLine(const std::string& banner) : app(std::make_unique<CLI::App>(banner, "")) {}

// Defined here, where CLI::App is a complete type, as the unique_ptr needs to delete it.
CommandLine::~CommandLine() = default;

void CommandLine::option(const std::string& names, std::string& value, const std::string& description)
{
    app->add_option(names, value, description);
}

void CommandLine::option(const std::string& names, int& value, const std::string& description, int min, int max)
{
    app->add_option(names, value, description)->check(within(min, max));
}

void CommandLine::option(const std::string& names, unsigned& value, const std::string& description, unsigned min,
                         unsigned max)
{
    app->add_option(names, value, description)->check(within(min, max));
}

void CommandLine::flag(const std::string& names, const std::string& description)
{
    app->add_flag(names)->description(description);
}

void CommandLine::flag(const std::string& names, bool& value, const std::string& description)
{
    app->add_flag(names, value, description);
}

void CommandLine::flag(const std::string& names, int& value, const std::string& description)
{
    app->add_flag(names, value, description);
}

std::optional<int> CommandLine::parse(int argc, char** argv)
{
    try {
        app->parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A request for help arrives as an exception too, with status 0, so callers must test
        // whether the result holds a value, not whether it is non-zero.
        return app->exit(e);
    }
    return std::nullopt;
}

std::size_t CommandLine::count(const std::string& name) const
{
    // One of the registered names is enough, dashes included; CLI11 throws for a name that was not
    // registered.
    return app->count(name);
}

std::string CommandLine::help() const
{
    return app->help();
}

std::string CommandLine::version() const
{
    return app->get_description();
}


std::optional<int> parseDeviceService(const std::string& banner, int argc, char** argv, DeviceServiceOptions& options)
{
    CommandLine commandLine(banner);
    commandLine.option("device,-d,--device", options.device, "Device. Default is '" + options.device + "'.");
    commandLine.option("-f,--conf", options.configFile,
                       "Configuration file. Default is '" + options.configFile + "'.");
    commandLine.option("-p,--port", options.port,
                       "Listen on this port. Default is '" + std::to_string(options.port) + "'.", 1, 65535);
    commandLine.option("--verbose", options.level, "Sets verbosity level of log messages (0 errors ... 3 debug).", 0,
                       3);
    commandLine.flag("-g,--global", "Listen on any address, not just localhost.");
    commandLine.flag("-V,--version", "Print version and exit.");
    commandLine.flag("-e,--stderr", "Print messages to stderr as well as syslog.");
    commandLine.flag("-c,--color", "Colour log messages also when stderr is no terminal.");
    commandLine.flag("-v", "Increases verbosity level of log messages by 1.");
    if (const std::optional<int> status = commandLine.parse(argc, argv))
        return status;
    // Reached only after a parse without errors, so a bad option beside -V still ends with its
    // error.
    if (commandLine.count("-V") > 0) {
        std::cout << commandLine.version() << '\n';
        return 0;
    }
    options.global = commandLine.count("-g") > 0;
    options.toStderr = commandLine.count("-e") > 0;
    options.colours = commandLine.count("-c") > 0;
    // The count replaces the level, also one from --verbose: -vv gives 2, and five times gives 3.
    if (const std::size_t more = commandLine.count("-v"); more > 0)
        options.level = int(std::min<std::size_t>(more, 3));
    return std::nullopt;
}

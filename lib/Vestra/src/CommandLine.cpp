#include "CommandLine.h"

#include <CLI/CLI.hpp>

CommandLine::CommandLine(const std::string& banner) : app(std::make_unique<CLI::App>(banner, "")) {}

CommandLine::~CommandLine() = default;

void CommandLine::option(const std::string& names, std::string& value, const std::string& description)
{
    app->add_option(names, value, description);
}

void CommandLine::option(const std::string& names, int& value, const std::string& description)
{
    app->add_option(names, value, description);
}

void CommandLine::option(const std::string& names, unsigned& value, const std::string& description)
{
    app->add_option(names, value, description);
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
        return app->exit(e);
    }
    return std::nullopt;
}

std::size_t CommandLine::count(const std::string& name) const
{
    return app->count(name);
}

std::string CommandLine::help() const
{
    return app->help();
}

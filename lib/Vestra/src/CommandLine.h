#pragma once
// The command line of a program: typed options and flags, the help text, and
// what parsing leaves the program to do. The parser library stays in one unit,
// so the programs that use it need not compile it.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
}

class CommandLine {
public:
    // The banner heads the help text; the program's name is taken from argv[0].
    explicit CommandLine(const std::string& banner);
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // An option with one value, written to `value` by parse; it must outlive
    // parse. `names` is a comma-separated list ("-f,--conf"); a name without a
    // dash takes the value as a positional argument too.
    void option(const std::string& names, std::string& value, const std::string& description);
    // A whole number from min to max; parse refuses anything else with a
    // message naming the option: no number (104), a number out of the range
    // (105). No value wraps or is cut into range.
    void option(const std::string& names, int& value, const std::string& description, int min, int max);
    void option(const std::string& names, unsigned& value, const std::string& description, unsigned min,
                unsigned max);

    // A flag read back with count().
    void flag(const std::string& names, const std::string& description);
    // A flag written to `value` by parse: whether it was given, or how often.
    void flag(const std::string& names, bool& value, const std::string& description);
    void flag(const std::string& names, int& value, const std::string& description);

    // Empty when the program goes on; else the help or the error has been
    // printed and this is the exit status to return (CLI11's: 104 for a value
    // that is no number, 105 for a number out of its option's range, 109 for
    // an unknown option, 114 for a missing value).
    std::optional<int> parse(int argc, char** argv);

    // The banner, the program's name and version, as -V prints it.
    std::string version() const;

    // How often the option or flag of this name was given.
    std::size_t count(const std::string& name) const;

    std::string help() const;

private:
    std::unique_ptr<CLI::App> app;
};

// The command line of a service behind one device node that also listens on
// a TCP port: the device, the configuration file, the port, the log level,
// and where to listen and to log.
struct DeviceServiceOptions {
    std::string device;
    std::string configFile;
    unsigned port = 0;
    int level = 2;         // set by --verbose (0 to 3), or by -v given 1 to 3 times
    bool global = false;   // -g: listen on any address, not just localhost
    bool toStderr = false; // -e: log to stderr as well as syslog
    bool colours = false;  // -c: colour codes in the log also off a terminal
};

// Parses argv over the defaults in `options` (the help text names them).
// Empty when the service goes on; else the help, version or error has been
// printed and this is the exit status to return.
std::optional<int> parseDeviceService(const std::string& banner, int argc, char** argv, DeviceServiceOptions& options);

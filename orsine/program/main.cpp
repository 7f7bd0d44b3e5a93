// orsine [options] /path/to/rfid/device: the Z2151 server of the payment
// terminal's contactless reader and SAM slots.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Config.h"
#include "InstanceLock.h"
#include "Log.h"
#include "OptionNumber.h"
#include "Orsine.h"
#include "StopSignal.h"
#include "Terminal.h"
#include "Utils.h"

namespace {

constexpr int FAILURE = 255;

void usage()
{
    static const char* const lines[] = {
        "A serial server for the Z2151 NFC device",
        "Usage:",
        "  orsine [options] /path/to/rfid/device",
        "Options:",
        "  -h, --help     : Print this screen and exit.",
        "  -V, --version  : Print version and exit.",
        "  -v, --verbose  : Print debug messages.",
        "  -b, --baud     : Specifies serial port baud rate.",
        "  -x, --flowctrl : Specifies flow control (0=None, 1=Hardware, 2=XON/XOFF).",
        "  -f, --config   : Specifies configuration file. Default is : orsine.json",
        "  -e, --stderr   : Print messages to stderr as well as syslog. Default is OFF.",
        "  -c, --color    : Use colors for log messages. Default is OFF.",
        "Example:",
        "  orsine -v /dev/rfid",
        "",
    };
    for (const char* line : lines)
        std::printf("%s\n", line);
}

// What the command line gives. The -1 of baud and flowctrl means not given; it lies outside the
// ranges readOptions accepts, so start can tell it from a real choice such as flowctrl 0.
struct Options {
    int verbosity = 0;
    long baud = -1;
    long flowctrl = -1;
    std::string config = Config::DEFAULT_FILE;
    bool toStderr = false;
    bool colors = false;
    std::string device;
};

// An option's number; exits naming the option when it is none or out of range.
long number(const char* option, const char* text, long min, long max)
{
    const auto value = optionNumber(option, text, min, max);
    if (!value)
        std::exit(FAILURE);
    return *value;
}

// The options; exits for -h, -V and a bad option.
Options readOptions(int argc, char** argv)
{
    // A null flag makes getopt_long return the short letter for a long name too, so --baud and -b
    // reach the same case below.
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, 'V'},
        {"verbose", no_argument, nullptr, 'v'},       {"baud", required_argument, nullptr, 'b'},
        {"flowctrl", required_argument, nullptr, 'x'}, {"config", required_argument, nullptr, 'f'},
        {"stderr", no_argument, nullptr, 'e'},        {"color", no_argument, nullptr, 'c'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    for (int c; (c = getopt_long(argc, argv, "hVvb:x:f:ec", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'h': usage(); std::exit(0);
        // Nothing to print here: start has put the version on stdout before it reads the options.
        case 'V': std::exit(0);
        case 'v': ++options.verbosity; break;
        case 'b': options.baud = number("-b", optarg, 1, 4000000); break;
        case 'x': options.flowctrl = number("-x", optarg, 0, 255); break;
        case 'f': options.config = optarg; break;
        case 'e': options.toStderr = true; break;
        case 'c': options.colors = true; break;
        default:
            std::printf("ERROR: Invalid option.\n");
            std::exit(FAILURE);
        }
    }
    // The first argument that is no option names the device; further ones are ignored, and with
    // none the settings file's device stands.
    if (optind < argc)
        options.device = argv[optind];
    return options;
}

int start(int argc, char** argv)
{
    // Opened without stderr and colors, because the options are not read yet; the second open
    // applies them.
    Log::open("orsine", false, false);
    Log::info("ULVO Orsine v%s (%s, %s)", Orsine::VERSION, __DATE__, __TIME__);
    // This comes before the settings file is opened, so a relative -f path is looked up from the
    // new working folder.
    const std::string folder = Utils::changeToAppPath();
    Log::info("Changed to application path : %s", folder.c_str());
    std::printf("ULVO Orsine v%s (%s, %s)\n", Orsine::VERSION, __DATE__, __TIME__);
    // On a pipe stdout is held back until its buffer fills, and a stop signal's default action
    // ends the process without flushing it.
    std::fflush(stdout);

    const Options options = readOptions(argc, argv);
    Log::open("orsine", options.toStderr, options.colors);
    Log::info("Log level is %d", options.verbosity);
    // No -v gives warnings, one gives Info, two or more give Debug.
    Log::setLevel(options.verbosity == 0 ? Log::Warning : options.verbosity == 1 ? Log::Info : Log::Debug);

    StopSignal::install();
    std::string error;
    if (!Terminal::start(error)) {
        std::printf("ERROR: %s\n", error.c_str());
        return FAILURE;
    }

    // One copy per settings file and reader line, before either is touched
    // (the line named in the file is locked before it is opened).
    const InstanceLock instance("orsine", {InstanceLock::settingsFile(options.config)});
    if (!instance)
        return InstanceLock::refused(instance);
    Config config(options.config);
    // Overrides for this run only; a later save writes them too.
    if (!options.device.empty())
        config.store()["device"] = Variant(options.device);
    if (options.baud != -1)
        config.store()["baud"] = Variant(options.baud);
    if (options.flowctrl != -1)
        config.store()["flowctrl"] = Variant(options.flowctrl);

    // Taken after the overrides, so the lock is on the device this run will use, whether it came
    // from the command line or the file. Both locks are named locals: they are held while orsine
    // runs and go at the end of this function.
    const InstanceLock line("orsine", {InstanceLock::device(config.device())});
    if (!line)
        return InstanceLock::refused(line);
    Orsine orsine(config);
    orsine.run();
}

} // namespace

int main(int argc, char** argv)
{
    // Catching here guarantees that the stack is unwound, so the destructors in start, those of
    // the locks among them, run before the process exits; an uncaught exception may skip them.
    try {
        return start(argc, argv);
    } catch (const std::exception& e) {
        std::printf("ERROR: %s\n", e.what());
        std::fflush(stdout);
        return FAILURE;
    }
}

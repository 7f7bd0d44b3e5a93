/*
 * Turns the files to offer and the sender's options into command-line arguments and starts
 * sender.js through ZmodemPeer.
 */
#include "ZmodemSender.h"

#include <cstdio>

namespace testsupport {

namespace {

std::vector<std::string> senderArgs(const std::vector<ZmodemSender::File>& files,
                                    const ZmodemSender::Options& options)
{
    std::vector<std::string> args;
    if (options.resume)
        args.push_back("--resume");
    if (options.cancelAfter >= 0) {
        args.push_back("--cancel-after");
        args.push_back(std::to_string(options.cancelAfter));
    }
    if (options.pauseMs > 0) {
        args.push_back("--pause");
        args.push_back(std::to_string(options.pauseMs));
    }
    // The name and mode follow the file they belong to, so the order of the arguments matters.
    for (const auto& f : files) {
        args.push_back("--file");
        args.push_back(f.path);
        if (f.name) {
            args.push_back("--as");
            args.push_back(*f.name);
        }
        if (f.mode) {
            char octal[16];
            // Mode bits go out in octal without a leading zero: 0644 becomes 644. A 32-bit value
            // needs at most 11 digits, which fits the buffer.
            std::snprintf(octal, sizeof octal, "%o", *f.mode);
            args.push_back("--mode");
            args.push_back(octal);
        }
    }
    return args;
}

} // namespace

ZmodemSender::ZmodemSender(int lineFd, const std::vector<File>& files, const std::string& logPath, Options options)
    : ZmodemPeer("sender.js", lineFd, logPath, senderArgs(files, options))
{
}

} // namespace testsupport

/*
 * Turns the receiver's options into command-line arguments and starts receiver.js through
 * ZmodemPeer, with the event log as a hidden file in the output folder.
 */
#include "ZmodemReceiver.h"

namespace testsupport {

namespace {

std::vector<std::string> receiverArgs(const std::string& outDir, const ZmodemReceiver::Options& options)
{
    std::vector<std::string> args = {"--out", outDir};
    if (options.crc16)
        args.push_back("--crc16");
    // Zero is passed on as a limit; only a negative value leaves the option out.
    if (options.cancelAfter >= 0) {
        args.push_back("--cancel-after");
        args.push_back(std::to_string(options.cancelAfter));
    }
    if (options.skip)
        args.push_back("--skip");
    return args;
}

} // namespace

ZmodemReceiver::ZmodemReceiver(int lineFd, const std::string& outDir, Options options)
    : ZmodemPeer("receiver.js", lineFd, outDir + "/.receiver.log", receiverArgs(outDir, options))
{
}

} // namespace testsupport

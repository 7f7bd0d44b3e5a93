// Package transfer to the terminal: ZMODEM on the Z2151 line, then the
// terminal's reply frame with the installation result.
#include "Z2151/Reader.h"

#include "ZModem/ZModem.h"

#include <cstdint>

namespace Z2151 {

namespace {

// Percent of the file sent; 64-bit so that large files do not wrap.
int percentOf(long sent, long total)
{
    return total > 0 ? int(int64_t(100) * sent / total) : 0;
}

} // namespace

void Reader::connectProgress(ZModem& zmodem, const Progress& progress)
{
    if (!progress)
        return;
    zmodem.transferProgress.connect(
        [progress](const std::string&, long sent, long total, long, int minutes, int secondsLeft) {
            progress(percentOf(sent, total), minutes, secondsLeft);
        });
    zmodem.transferEnded.connect([progress](const std::string&, bool, int, int) { progress(100, 0, 0); });
}

bool Reader::tranferFile(const std::string& path, int seconds, const Progress& progress)
{
    ZModem zmodem(m_transport.serial());
    connectProgress(zmodem, progress);
    return zmodem.transmit({path}, seconds);
}

int Reader::updateFirmware(const std::string& path, int seconds, bool& reboot, const Progress& progress)
{
    // The sender's opening "rz\r" is the terminal's UpdateFirmware request.
    if (!tranferFile(path, seconds, progress))
        return ResultTransferFailed;
    // A reply without a result item (or a stray "rz") is no installation.
    const MessagePtr reply = m_transport.receive(m_installReplyTimeout);
    const int result = resultOf(reply, Parse::Strict);
    if (result == ResultOK)
        reboot = reply->popInt(TagReboot) != 0;
    return result;
}

} // namespace Z2151

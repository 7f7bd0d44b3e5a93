/*
 * Checks a firmware image and plays it to the device's loader as a dialogue. The image is itself a
 * script of lines to send and answers to expect, and the synchronisation uses the same player with
 * built-in scripts. The constructor reads and checks the whole image, and updateImage later
 * rewinds the same stream and plays it line by line. All steps report through one last error.
 */
#include "CFirmwareUpdate.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <zlib.h>

namespace nfc {

namespace {

constexpr uint32_t BYTE_TIMEOUT_MS = 1000;
constexpr char VERSION_HEADER[] = "#ver:";
constexpr char CRC_HEADER[] = "#crc:";
// Both tags are five characters long, not counting the terminating zero.
constexpr size_t HEADER_LENGTH = 5;

// The loader's synchronisation dialogue, then the escape that ends an
// earlier session still running.
constexpr char SYNC_SCRIPT[] = ">?\n<Synchronized\n>Synchronized\n<Synchronized\n<OK\n>100000\n<100000\n<OK\n"
                               ">A 0\n<A 0\n<0\n";
// The literal is split because a hex escape takes in every hex digit that follows, and the A would
// become part of it.
constexpr char ESCAPE_SCRIPT[] = ">\x1b" "A 0\n<0\n";

// The stream offset reached; at the end of the stream, its length.
uint32_t position(std::istream& stream)
{
    std::streamoff at = stream.tellg();
    // tellg gives -1 once getline has met the end without a final newline. After the clear, the
    // next getline finds nothing and ends the loop in runLines.
    if (at < 0) {
        stream.clear();
        stream.seekg(0, std::ios::end);
        at = stream.tellg();
    }
    return uint32_t(at < 0 ? 0 : at);
}

} // namespace

CFirmwareUpdate::CUpdateListener::~CUpdateListener() = default;

CFirmwareUpdate::CFirmwareUpdate(const std::string& image, bool isFilePath, CTransport& transport)
    : m_transport(transport)
{
    if (isFilePath)
        m_image = std::make_unique<std::ifstream>(image, std::ios::binary);
    else
        m_image = std::make_unique<std::istringstream>(image);
    checkImage();
}

CFirmwareUpdate::~CFirmwareUpdate() = default;

void CFirmwareUpdate::checkImage()
{
    if (!*m_image)
        return; // stays FW_NO_IMAGE
    const std::string text((std::istreambuf_iterator<char>(*m_image)), std::istreambuf_iterator<char>());
    // Set in advance, so that each early return below leaves this error.
    m_lastError = FW_BAD_HEADER;
    const size_t version = text.find(VERSION_HEADER);
    if (version == std::string::npos)
        return;
    std::istringstream(text.substr(version + HEADER_LENGTH)) >> m_version;
    const size_t crc = text.find(CRC_HEADER);
    if (crc == std::string::npos)
        return;
    // The checksum covers the bytes before its own tag, so the tag's offset is also the covered
    // length: at offset 1000, bytes 0 to 999 count.
    m_coveredLength = uint32_t(crc);
    unsigned long expected = 0;
    std::istringstream(text.substr(crc + HEADER_LENGTH)) >> expected;
    m_expectedCrc = uint32_t(expected);
    // An unreadable checksum parses as 0, so 0 counts as a bad header.
    if (m_version.empty() || !m_expectedCrc)
        return;
    const uLong actual = crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), crc);
    m_lastError = uint32_t(actual) == m_expectedCrc ? FW_OK : FW_BAD_CRC;
}

bool CFirmwareUpdate::isImageValid() const
{
    return m_lastError != FW_NO_IMAGE && m_lastError != FW_BAD_HEADER && m_lastError != FW_BAD_CRC;
}

uint32_t CFirmwareUpdate::getImageSize() const
{
    return isImageValid() ? m_coveredLength : 0;
}

std::string CFirmwareUpdate::getImageVersion() const
{
    return isImageValid() ? m_version : std::string();
}

bool CFirmwareUpdate::synchronizeISP()
{
    std::istringstream sync(SYNC_SCRIPT);
    if (playScript(sync, nullptr))
        return true;
    // Only a wrong answer leads to the escape; a transport failure ends here.
    if (m_lastError != FW_MISMATCH)
        return false;
    std::istringstream escape(ESCAPE_SCRIPT);
    return playScript(escape, nullptr);
}

bool CFirmwareUpdate::updateImage(CUpdateListener* listener)
{
    if (!isImageValid())
        return false;
    // checkImage read the stream to its end, and its end state must be cleared before it can be
    // read again.
    m_image->clear();
    m_image->seekg(0);
    return playScript(*m_image, listener);
}

bool CFirmwareUpdate::playScript(std::istream& script, CUpdateListener* listener)
{
    if (!m_transport.setSpeed(CTransport::SPEED_230400) || !m_transport.setRecvTimeout(BYTE_TIMEOUT_MS)) {
        m_lastError = FW_TRANSPORT;
        return false;
    }
    const bool played = runLines(script, listener);
    // The line goes back to its usual speed whatever the result.
    if (!m_transport.setSpeed(CTransport::SPEED_115200)) {
        m_lastError = FW_TRANSPORT;
        return false;
    }
    return played;
}

bool CFirmwareUpdate::runLines(std::istream& script, CUpdateListener* listener)
{
    std::string line;
    while (std::getline(script, line)) {
        // Without this, a script with CR LF line ends would send the CR twice and never match an
        // answer.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The first empty line ends the script, even if more follows. Lines starting with neither
        // > nor < are skipped but still count as progress.
        if (line.empty())
            break;
        if (line[0] == '>') {
            const std::string out = line.substr(1) + "\r\n";
            m_transport.send(reinterpret_cast<const uint8_t*>(out.data()), uint32_t(out.size()));
        } else if (line[0] == '<' && !expectLine(line.substr(1))) {
            m_lastError = FW_MISMATCH;
            return false;
        }
        if (listener)
            listener->onUpdateProgress(position(script));
    }
    return true;
}

// One answer line, read byte by byte until CR LF or silence.
bool CFirmwareUpdate::expectLine(const std::string& expected)
{
    // The timeout applies to each byte, not to the whole answer. On silence, whatever has arrived
    // is compared as it stands.
    std::string answer;
    uint8_t byte = 0;
    while (answer.find("\r\n") == std::string::npos && m_transport.recv(&byte, 1) == 1)
        answer.push_back(char(byte));
    const size_t end = answer.find("\r\n");
    if (end != std::string::npos)
        answer.resize(end);
    return answer == expected;
}

} // namespace nfc

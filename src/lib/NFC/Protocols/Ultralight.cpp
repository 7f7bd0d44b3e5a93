/*
 * Builds each card request, appends its CRC, exchanges it through the shared ISO14443 object and
 * turns the answer into an error code and a payload. The public operations only choose the request
 * bytes and the exact answer length; command() does the exchange and all checking of the answer. A
 * one-byte answer is looked up as ACK or NAK, and a longer one must have the expected length and a
 * good CRC. No authentication state is kept here, so authenticatePart1 has to be followed by
 * authenticatePart2 in the caller's own sequence.
 */
#include "Protocols/Ultralight.h"

#include <array>
#include <utility>

namespace NFC {

namespace {

constexpr uint8_t cmdRead = 0x30;
constexpr uint8_t cmdFastRead = 0x3A;
constexpr uint8_t cmdWrite = 0xA2;
constexpr uint8_t cmdGetVersion = 0x60;
constexpr uint8_t cmdPwdAuth = 0x1B;
constexpr uint8_t cmdAuthenticate = 0x1A;
constexpr uint8_t cmdAuthenticateNext = 0xAF;

// Compared with the whole answer byte, so 0x0A is the ACK but 0x1A matches nothing. Two pairs of
// NAKs share one error, so the error does not always tell which NAK came.
constexpr std::array<std::pair<uint8_t, Ultralight::Error>, 8> ackTable{{
    {0x0A, Ultralight::Error::None},
    {0x00, Ultralight::Error::InvalidArgument},
    {0x01, Ultralight::Error::InvalidCrc},
    {0x04, Ultralight::Error::CounterOverflow},
    {0x05, Ultralight::Error::EEPROMWriteError},
    {0x06, Ultralight::Error::OtherError},
    {0x07, Ultralight::Error::EEPROMWriteError},
    {0x09, Ultralight::Error::OtherError},
}};

constexpr std::array<std::pair<Ultralight::Error, const char*>, 10> ultralightErrorTexts{{
    {Ultralight::Error::None, "None"},
    {Ultralight::Error::InvalidArgument, "InvalidArgument"},
    {Ultralight::Error::InvalidCrc, "InvalidCrc"},
    {Ultralight::Error::CounterOverflow, "CounterOverflow"},
    {Ultralight::Error::EEPROMWriteError, "EEPROMWriteError"},
    {Ultralight::Error::OtherError, "OtherError"},
    {Ultralight::Error::ArgumentRefused, "ArgumentRefused"},
    {Ultralight::Error::Timeout, "Timeout"},
    {Ultralight::Error::InvalidResponseSize, "InvalidResponseSize"},
    {Ultralight::Error::Unknown, "Unknown"},
}};

// Pages holding a password or key (Ultralight EV1 PWD pages of MF0UL11 and
// MF0UL21, Ultralight C key pages): their data are masked in the frame log.
bool isSecretPage(uint8_t page)
{
    // Goes by page number alone, whatever the chip, so an ordinary data page with one of these
    // numbers is masked as well.
    return page == 0x12 || page == 0x27 || (page >= 0x2C && page <= 0x2F);
}

} // namespace

// Polynomial 0x1021 taken LSB first (0x8408), initial value 0x6363, no
// final XOR.
uint16_t Ultralight::crcA(const std::vector<uint8_t>& bytes)
{
    // Worked example: the single byte 0x60 gives 0x32F8, which goes on air as F8 32.
    uint16_t crc = 0x6363;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

Ultralight::Ultralight(std::shared_ptr<ISO14443> iso14443, const std::vector<uint8_t>& uid,
                       const std::vector<uint8_t>& ats)
    : Tag(std::move(iso14443), MifareUltralight, uid, ats)
{
}

// Used for one-byte answers only; longer answers are judged by length and CRC in command().
Ultralight::Error Ultralight::checkACK(uint8_t answer)
{
    for (const auto& [byte, error] : ackTable)
        if (byte == answer)
            return error;
    return Error::Unknown;
}

const char* Ultralight::errorToStr(Error error)
{
    for (const auto& [e, text] : ultralightErrorTexts)
        if (e == error)
            return text;
    return "Unkown";
}

// replyLength counts the whole answer: skipped bytes, data and the 2 CRC bytes. It must be at
// least skip + 2, or the copy at the end would run backwards. The payload is replaced, not
// appended to.
Ultralight::Error Ultralight::command(const std::vector<uint8_t>& request, size_t replyLength, size_t skip,
                                      std::vector<uint8_t>& payload, size_t visible)
{
    std::vector<uint8_t> frame(request);
    const uint16_t crc = crcA(request);
    // Low byte first; the check of the answer relies on the same order.
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));

    std::vector<uint8_t> answer;
    if (!m_iso14443->TDX3(frame, answer, visible))
        return Error::Timeout;
    if (answer.empty())
        return Error::InvalidResponseSize;
    // Has to come before the length check, because an ACK or NAK never has the length of a full
    // answer and would lose its meaning there.
    if (answer.size() == 1) {
        const Error ack = checkACK(answer[0]);
        // An ACK carries no data: only a command without reply data succeeds on it.
        const bool expectsData = replyLength > skip + 2;
        return (ack == Error::None && expectsData) ? Error::InvalidResponseSize : ack;
    }
    if (answer.size() != replyLength)
        return Error::InvalidResponseSize;
    // Running the CRC over data and received CRC together leaves 0 when they agree, so the two
    // need not be separated first.
    if (crcA(answer) != 0)
        return Error::InvalidCrc;
    payload.assign(answer.begin() + static_cast<long>(skip), answer.end() - 2);
    return Error::None;
}

Ultralight::Error Ultralight::read(uint8_t page, std::vector<uint8_t>& data)
{
    // 18 is 16 data bytes, four pages of 4, plus the CRC.
    return command({cmdRead, page}, 18, 0, data);
}

Ultralight::Error Ultralight::fastRead(uint8_t startPage, int pageCount, std::vector<uint8_t>& data)
{
    if (pageCount <= 0 || pageCount > 256)
        return Error::ArgumentRefused;
    // The end page is inclusive: start 4 with 3 pages gives end page 6 and an answer of 4 * 3 + 2
    // = 14 bytes.
    const auto endPage = static_cast<uint8_t>(startPage + pageCount - 1);
    return command({cmdFastRead, startPage, endPage}, 4 * static_cast<size_t>(pageCount) + 2, 0, data);
}

Ultralight::Error Ultralight::write(uint8_t page, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> request{cmdWrite, page};
    request.insert(request.end(), data.begin(), data.end());
    // The normal answer is the 4-bit ACK; a 2-byte answer with a good CRC also counts.
    std::vector<uint8_t> none;
    // A reply length of 2 means no data is expected, which is what lets command() accept the bare
    // ACK. For secret pages only the first 2 bytes, command and page number, stay visible in the
    // log.
    return command(request, 2, 0, none, isSecretPage(page) ? 2 : SIZE_MAX);
}

Ultralight::Error Ultralight::getVersion(std::vector<uint8_t>& version)
{
    return command({cmdGetVersion}, 10, 0, version);
}

Ultralight::Error Ultralight::authenticatePass(uint32_t password, uint16_t& pack)
{
    // The password goes out most significant byte first: 0x11223344 is sent as 11 22 33 44.
    const std::vector<uint8_t> request{cmdPwdAuth, static_cast<uint8_t>(password >> 24),
                                       static_cast<uint8_t>(password >> 16), static_cast<uint8_t>(password >> 8),
                                       static_cast<uint8_t>(password)};
    std::vector<uint8_t> answer;
    // Only the command byte stays visible in the log, as the password follows at once. The length
    // of 4 guarantees the two answer bytes read below.
    const Error error = command(request, 4, 0, answer, 1);
    if (error == Error::None)
        pack = static_cast<uint16_t>(answer[0] << 8 | answer[1]);
    return error;
}

Ultralight::Error Ultralight::authenticatePart1(std::vector<uint8_t>& encRndB)
{
    // The card's answer starts with 0xAF, which is not checked.
    return command({cmdAuthenticate, 0x00}, 11, 1, encRndB);
}

// Sends the second pass, so it is only meaningful right after authenticatePart1. The answer is one
// leading byte, 8 data bytes and the CRC; the leading byte is dropped without being checked.
Ultralight::Error Ultralight::authenticatePart2(const std::vector<uint8_t>& input, std::vector<uint8_t>& output)
{
    if (input.size() != 16)
        return Error::ArgumentRefused;
    std::vector<uint8_t> request{cmdAuthenticateNext};
    request.insert(request.end(), input.begin(), input.end());
    return command(request, 11, 1, output);
}

} // namespace NFC

#include "Cards/UltralightEV1CardReader.h"

#include "Common/NFCLog.h"
#include "String.h"

namespace RFID {

namespace {

const char* text(NFC::Ultralight::Error error)
{
    return NFC::Ultralight::errorToStr(error);
}

} // namespace

UltralightEV1CardReader::UltralightEV1CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                                 std::shared_ptr<NFC::SAM> sam)
    : CardReader(name, tag, std::move(sam)),
      m_ultralight(std::make_shared<NFC::Ultralight>(tag->iso14443(), tag->uid(), tag->ats()))
{
}

bool UltralightEV1CardReader::verifyPassword(uint32_t password, uint16_t pack)
{
    uint16_t received = 0;
    NFC::Ultralight::Error result;
    {
        // The card answers with the PACK: keep it out of the frame log.
        const NFC::Log::SecretScope secret;
        result = m_ultralight->authenticatePass(password, received);
    }
    if (result != NFC::Ultralight::Error::None) {
        setError("verifyPassword", String::format("Password mismatch : (%d) %s", static_cast<int>(result), text(result)));
        return false;
    }
    if (received != pack) {
        setError("verifyPassword", String::format("Password ACK mismatch (exp=%04X, recv=%04X)", pack, received));
        return false;
    }
    log(Log::Info, "Password verified");
    return true;
}

bool UltralightEV1CardReader::readOTP(Bytes& out)
{
    Bytes pages;
    const NFC::Ultralight::Error result = m_ultralight->read(OTPPage, pages);
    if (result != NFC::Ultralight::Error::None || pages.size() < 4) {
        setError("readOTP", String::format("[%04d] ERROR  %s", OTPPage,
                                           text(result == NFC::Ultralight::Error::None
                                                    ? NFC::Ultralight::Error::InvalidResponseSize
                                                    : result)));
        return false;
    }
    out.assign(pages.begin(), pages.begin() + 4);
    log(Log::Info, "[OTP ] : %s", String::toHex(out).c_str());
    return true;
}

bool UltralightEV1CardReader::writeOTP(const Bytes& bytes)
{
    const NFC::Ultralight::Error result = m_ultralight->write(OTPPage, bytes);
    if (result != NFC::Ultralight::Error::None) {
        setError("writeOTP", String::format("[%04d] ERROR  %s", OTPPage, text(result)));
        return false;
    }
    log(Log::Info, "[OTP ] : %s", String::toHex(bytes).c_str());
    return true;
}

bool UltralightEV1CardReader::fastReadPages(int start, int count, Bytes& out)
{
    log(Log::Debug, "Fast reading pages %d to %d", start, start + count);
    const NFC::Ultralight::Error result = m_ultralight->fastRead(static_cast<uint8_t>(start), count, out);
    if (result != NFC::Ultralight::Error::None) {
        setError("fastRead", String::format("ERROR: %s", text(result)));
        return false;
    }
    if (out.size() % 4 != 0) {
        setError("fastReadPages", String::format("Incorrect buffer length : %d bytes", static_cast<int>(out.size())));
        return false;
    }
    UltralightPages::store(*this, m_pages, start, count, out);
    return true;
}

bool UltralightEV1CardReader::writePages(int start, int count, const Bytes& bytes)
{
    return UltralightPages::write(*this, *m_ultralight, m_pages, start, count, bytes);
}

std::vector<UltralightEV1CardReader::Bytes> UltralightEV1CardReader::configPages(const Configuration& c)
{
    return {
        {c.mirror, 0, 0, c.auth0},
        {c.access, c.vctid, 0, 0},
        {static_cast<uint8_t>(c.password >> 24), static_cast<uint8_t>(c.password >> 16),
         static_cast<uint8_t>(c.password >> 8), static_cast<uint8_t>(c.password)},
        {static_cast<uint8_t>(c.pack >> 8), static_cast<uint8_t>(c.pack), 0, 0},
    };
}

bool UltralightEV1CardReader::writeConfig(const Configuration& configuration)
{
    // Never skipped: the cache does not cover the configuration pages.
    const std::vector<Bytes> pages = configPages(configuration);
    for (size_t i = 0; i < pages.size(); ++i) {
        const int page = ConfigPage + static_cast<int>(i);
        // PWD and PACK are secrets: the frame log masks them.
        const NFC::Ultralight::Error result =
            UltralightPages::writePage(*m_ultralight, page, pages[i], page >= PasswordPage);
        if (result != NFC::Ultralight::Error::None) {
            setError("writeConfig", String::format("Error writing page (%d): %d", page, static_cast<int>(result)));
            return false;
        }
    }
    return true;
}

} // namespace RFID

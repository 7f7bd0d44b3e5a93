#include "Cards/UltralightCCardReader.h"

#include "Common/NFCCrypto.h"
#include "Common/NFCLog.h"
#include "Protocols/MifareSAM.h"
#include "String.h"

namespace RFID {

namespace {

constexpr int Auth0Page = 42, Auth1Page = 43, KeyPage = 44;

void trace(const char* label, const std::vector<uint8_t>& bytes)
{
    Log::debug("-- %-13s: (%02d) %s", label, static_cast<int>(bytes.size()), String::toHex(bytes).c_str());
}

} // namespace

const UltralightCCardReader::Bytes UltralightCCardReader::DefaultKey = [] {
    const char* text = "BREAKMEIFYOUCAN!";
    return Bytes(text, text + 16);
}();

UltralightCCardReader::UltralightCCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                             std::shared_ptr<NFC::SAM> sam)
    : CardReader(name, tag, std::move(sam)),
      m_ultralight(std::make_shared<NFC::Ultralight>(tag->iso14443(), tag->uid(), tag->ats()))
{
}

bool UltralightCCardReader::authenticate(const Bytes& key)
{
    Bytes encRndB;
    NFC::Ultralight::Error result = m_ultralight->authenticatePart1(encRndB);
    if (result != NFC::Ultralight::Error::None) {
        setError("authenticate", NFC::Ultralight::errorToStr(result));
        return false;
    }
    // One chain across the whole exchange, as the chip runs it.
    NFC::Crypto cipher(NFC::Crypto::CBC_3DES, key);
    const Bytes rndB = cipher.decryptRaw(encRndB);
    const Bytes rotated = NFC::Crypto::rotateLeft(rndB, 1);
    const Bytes rndA = NFC::Crypto::random(8);
    const Bytes both = NFC::Crypto::concat(rndA, rotated);
    const Bytes encBoth = cipher.encrypt(both);
    trace("RndB_enc", encRndB);
    trace("RndB", rndB);
    trace("RndB_rot", rotated);
    trace("RndA", rndA);
    trace("RndARndB", both);
    trace("RndARndB_enc", encBoth);
    Bytes encRndA;
    result = m_ultralight->authenticatePart2(encBoth, encRndA);
    if (result != NFC::Ultralight::Error::None) {
        setError("authenticate", NFC::Ultralight::errorToStr(result));
        return false;
    }
    const Bytes decrypted = cipher.decryptRaw(encRndA);
    const Bytes back = NFC::Crypto::rotateRight(decrypted, 1);
    trace("RndA_enc", encRndA);
    trace("RndA_dec", decrypted);
    trace("RndA_rot", back);
    if (back != rndA) {
        setError("authenticate", "Authentication error: RndA mismatch");
        return false;
    }
    return true;
}

bool UltralightCCardReader::authenticate(const std::shared_ptr<NFC::SAM>& sam, int keyNo, uint8_t authMode,
                                         const Bytes& divInput)
{
    const auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam);
    if (!mifare) {
        setError("authenticate", "Not a MIFARE SAM");
        return false;
    }
    Bytes encRndB;
    NFC::Ultralight::Error result = m_ultralight->authenticatePart1(encRndB);
    if (result != NFC::Ultralight::Error::None) {
        setError("authenticate", NFC::Ultralight::errorToStr(result));
        return false;
    }
    Bytes challenge;
    NFC::MifareSAM::ErrorCode code =
        mifare->authenticatePICCPart1(static_cast<uint8_t>(keyNo & 0xFF), authMode, encRndB, divInput, challenge);
    if (code != 0) {
        setError("authenticate", NFC::MifareSAM::errorToStr(code));
        return false;
    }
    Bytes answer;
    result = m_ultralight->authenticatePart2(challenge, answer);
    if (result != NFC::Ultralight::Error::None) {
        // Close the SAM's half-done authentication before reporting.
        (void)mifare->authenticatePICCPart2(Bytes(8, 0));
        setError("authenticate", NFC::Ultralight::errorToStr(result));
        return false;
    }
    code = mifare->authenticatePICCPart2(answer);
    if (code != 0) {
        setError("authenticate", NFC::MifareSAM::errorToStr(code));
        return false;
    }
    return true;
}

bool UltralightCCardReader::normalReadPages(int start, int count, Bytes& out)
{
    log(Log::Debug, "Normal reading pages %d to %d", start, start + count);
    for (int page = start; page < start + count; page += 4) {
        Bytes bytes;
        const NFC::Ultralight::Error result = m_ultralight->read(static_cast<uint8_t>(page), bytes);
        if (result != NFC::Ultralight::Error::None) {
            setError("normalReadPages", String::format("[%04d] : ERROR %s", page, NFC::Ultralight::errorToStr(result)));
            return false;
        }
        if (bytes.size() < 16) {
            setError("normalReadPages", String::format("[%04d] : ERROR invalid read size %d", page,
                                                       static_cast<int>(bytes.size())));
            return false;
        }
        bytes.resize(16);
        out.insert(out.end(), bytes.begin(), bytes.end());
        UltralightPages::store(*this, m_pages, page, 4, bytes);
    }
    return true;
}

bool UltralightCCardReader::writePages(int start, int count, const Bytes& bytes)
{
    return UltralightPages::write(*this, *m_ultralight, m_pages, start, count, bytes);
}

bool UltralightCCardReader::writeConfig(const Configuration& configuration)
{
    log(Log::Info, "Writing configuration : auth0=0x%X auth1=0x%X", configuration.auth0, configuration.auth1);
    const std::pair<int, uint8_t> pages[] = {{Auth0Page, configuration.auth0}, {Auth1Page, configuration.auth1}};
    for (const auto& [page, value] : pages) {
        const NFC::Ultralight::Error result = m_ultralight->write(static_cast<uint8_t>(page), {value, 0, 0, 0});
        if (result != NFC::Ultralight::Error::None) {
            setError("writeConfig", String::format("Error writing page (%d): %d", page, static_cast<int>(result)));
            return false;
        }
    }
    return true;
}

std::vector<UltralightCCardReader::Bytes> UltralightCCardReader::keyPages(const Bytes& key)
{
    return {
        {key[7], key[6], key[5], key[4]},
        {key[3], key[2], key[1], key[0]},
        {key[15], key[14], key[13], key[12]},
        {key[11], key[10], key[9], key[8]},
    };
}

bool UltralightCCardReader::writeAuthKey(const Bytes& key)
{
    // The key is a secret: only its length reaches the log.
    log(Log::Info, "Writing authentication key : (%d)", static_cast<int>(key.size()));
    if (key.size() != 16) {
        setError("writeAuthKey", "Incorrect key size");
        return false;
    }
    const std::vector<Bytes> pages = keyPages(key);
    for (size_t i = 0; i < pages.size(); ++i) {
        const int page = KeyPage + static_cast<int>(i);
        const NFC::Ultralight::Error result = m_ultralight->write(static_cast<uint8_t>(page), pages[i]);
        if (result != NFC::Ultralight::Error::None) {
            setError("writeAuthKey",
                     String::format("Error writing page (%d): %s", page, NFC::Ultralight::errorToStr(result)));
            return false;
        }
    }
    return true;
}

} // namespace RFID

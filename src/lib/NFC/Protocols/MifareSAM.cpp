/*
 * Talks to a MIFARE SAM through ISO 7816 APDUs. One function builds and sends an APDU and turns
 * its status word into an error code; longer data are cut into frames that a chaining helper sends
 * in order until one fails. Host authentication is a three-pass exchange that derives a fresh key
 * from both sides' random numbers and sets the unlocked flag when the last check succeeds. The
 * card-facing calls pass keys by number and let the SAM do the cryptography; an offline key has to
 * be activated before the offline cipher calls use it.
 */
#include "Protocols/MifareSAM.h"
#include "Protocols/MifareSAMFrames.h"

#include "Common/NFCCrypto.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace NFC {

namespace {

using Bytes = MifareSAM::Bytes;
using namespace samframes;

constexpr int SwOk = 0x9000;
// The SAM expects a further frame or pass. Depending on the step this is the wanted answer, so
// command takes the expected status word as a parameter.
constexpr int SwMore = 0x90AF;

constexpr uint8_t InsLockUnlock = 0x10;
constexpr uint8_t InsAuthenticateHost = 0xA4;

// Most data bytes one APDU of a chained command carries.
constexpr size_t MacFrame = 255;
// Leaves room for the three length bytes that decipherData puts in front: the first APDU carries
// at most 248 + 3 = 251 bytes, within the 255 of a one-byte Lc.
constexpr size_t DecipherFrame = 248;

// Bytes 10 27 00 00 give 10000. The casts come before the shifts because a byte promoted to int
// could overflow when shifted by 24. The caller must know that four bytes are there.
uint32_t littleEndian32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

MifareSAM::Version::Info productInfo(const Bytes& b, size_t at) {
    return {b[at], b[at + 1], b[at + 2], b[at + 3], b[at + 4], b[at + 5], b[at + 6]};
}

// Session vector of the host key derivation: Rnd1[a..a+4], Rnd2[a..a+4],
// Rnd1[x..x+4] XOR Rnd2[x..x+4], constant.
Bytes sessionVector(const Bytes& rnd1, const Bytes& rnd2, size_t a, size_t x, uint8_t constant) {
    // Gives 5 + 5 + 5 + 1 = 16 bytes, exactly one AES block. With a = 7 the last byte read is
    // index 11, so both randoms need 12 bytes.
    Bytes sv = Crypto::concat(part(rnd1, a, 5), part(rnd2, a, 5));
    sv = Crypto::concat(sv, Crypto::XOR(&rnd1[x], &rnd2[x], 5));
    sv.push_back(constant);
    return sv;
}

} // namespace

const Bytes MifareSAM::ExpectedATR{0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F,
                                   0x03, 0x83, 'M',  'I',  'F',  'A',  'R',  'E',  ' ',  'P',
                                   'l',  'u',  's',  ' ',  'S',  'A',  'M',  0x3B};

MifareSAM::MifareSAM(std::shared_ptr<ISO7816> iso7816, const Bytes& atr) : SAM(std::move(iso7816), atr, Mifare) {}

MifareSAM::~MifareSAM() = default;

// --- Exchanges ----------------------------------------------------------

MifareSAM::ErrorCode MifareSAM::command(const Apdu& apdu, const Bytes* data, Bytes* response, int expected) {
    Driver::APDUHeader header;
    // The low bits of the class byte select the logical channel.
    header.cla = static_cast<uint8_t>(0x80 | logicalChannel());
    header.ins = apdu.ins;
    header.p1 = apdu.p1;
    header.p2 = apdu.p2;
    header.lc = static_cast<uint16_t>(data ? data->size() : 0);
    header.le = apdu.le;
    header.hasLe = apdu.hasLe;
    int sw = 0;
    // Empty data are passed as a null pointer, matching the Lc of 0 set above.
    if (!m_iso7816->exchangeAPDU(header, data && !data->empty() ? data : nullptr, response, sw))
        return TransmitFailed;
    // An unexpected status word is itself the error code. A step that expects 0x90AF but gets
    // 0x9000 thus returns 0x9000 and not Success.
    return sw == expected ? Success : sw;
}

MifareSAM::ErrorCode MifareSAM::chain(const std::vector<Frame>& frames, const FrameAnswer& onAnswer) {
    for (const Frame& f : frames) {
        Bytes answer;
        ErrorCode rc = command(f.apdu, &f.data, &answer, SwOk);
        // Frames inside a chain are answered with 0x90AF and the last with 0x9000; both count as
        // success here, and onAnswer sees the answer of each frame that succeeded.
        if (rc == SwMore)
            rc = Success;
        if (rc != Success)
            return rc;
        onAnswer(answer);
    }
    return Success;
}

// --- SAM management -----------------------------------------------------

bool MifareSAM::check() {
    // Reading the version serves as a sign of life; the data are dropped.
    Version scratch;
    return getVersion(scratch) == Success;
}

bool MifareSAM::setDefaultPPS() {
    // PPSS, PPS0 (PPS1 follows, T=1), PPS1 = the ATR's TA1, PCK.
    const Bytes request{0xFF, 0x11, 0x18, 0xF6};
    Bytes answer;
    if (!m_iso7816->transceive(request, answer))
        return false;
    // The reader is switched after the exchange with the SAM, since the request itself still has
    // to travel with the old settings.
    Driver::CommSettings settings;
    settings.protocol = 1;
    settings.clockFrequency = 5;
    // TA1, TCCKS, guard time, BWI/CWI (the ATR's TB3), clock stop, IFSC (TA3), NAD.
    settings.protocolData = {0x18, 0x00, 0x00, 0x43, 0x00, 0xFE, 0x00};
    return m_iso7816->setCommSettings(settings);
}

bool MifareSAM::unlocked() const { return m_unlocked; }

MifareSAM::ErrorCode MifareSAM::getKeyEntry(int entryNo, KeyEntry& entry) {
    Bytes a;
    ErrorCode rc = command({0x64, static_cast<uint8_t>(entryNo), 0x00, true}, nullptr, &a);
    if (rc != Success)
        return rc;
    if (a.size() < 12)
        return WrongResponseSize;
    entry.va = a[0];
    entry.vb = a[1];
    entry.vc = a[2];
    // The AID is read with its high byte first, F5 11 22 giving 0xF51122, whereas SET below has
    // its low byte first.
    entry.DF_AID = static_cast<uint32_t>(a[3]) << 16 | static_cast<uint32_t>(a[4]) << 8 | a[5];
    entry.DF_KeyNo = a[6];
    entry.keyNoCEK = a[7];
    entry.keyVCEK = a[8];
    entry.refNoKUC = a[9];
    entry.SET = static_cast<uint16_t>(a[10] | a[11] << 8);
    // The thirteenth byte is optional; an entry of 12 bytes leaves extSET at 0.
    entry.extSET = a.size() >= 13 ? a[12] : 0;
    return Success;
}

MifareSAM::ErrorCode MifareSAM::getKUCEntry(int counterNo, KUCEntry& entry) {
    Bytes a;
    // The mask keeps the counter number within 0 to 15, so 17 would address counter 1.
    ErrorCode rc = command({0x6C, static_cast<uint8_t>(counterNo & 0x0F), 0x00, true}, nullptr, &a);
    if (rc != Success)
        return rc;
    // Limit (4), key number, key version and current value (4) make 10 bytes.
    if (a.size() < 10)
        return WrongResponseSize;
    entry.limit = littleEndian32(a, 0);
    entry.keyNoCKUC = a[4];
    entry.keyVCKUC = a[5];
    entry.curVal = littleEndian32(a, 6);
    return Success;
}

MifareSAM::ErrorCode MifareSAM::changeKUCEntry(int counterNo, const KUCEntry& entry) {
    // Sends the limit with its low byte first, then key number and version, six bytes in all. The
    // current value of the entry is not part of the change.
    Bytes body;
    for (int i = 0; i < 4; ++i)
        body.push_back(static_cast<uint8_t>(entry.limit >> (8 * i)));
    body.push_back(entry.keyNoCKUC);
    body.push_back(entry.keyVCKUC);
    return changeKUCEntry(counterNo, body);
}

MifareSAM::ErrorCode MifareSAM::changeKUCEntry(int counterNo, const Bytes& body) {
    return command({0xCC, static_cast<uint8_t>(counterNo), 0x80, false}, &body, nullptr);
}

MifareSAM::ErrorCode MifareSAM::getVersion(Version& version) {
    Bytes a;
    ErrorCode rc = command({0x60, 0x00, 0x00, true}, nullptr, &a);
    if (rc != Success)
        return rc;
    // Two product blocks of 7, UID 7, batch 5, production 4 and mode 1 make 31 bytes; the fixed
    // offsets below rely on this.
    if (a.size() < 31)
        return WrongResponseSize;
    version.hardware = productInfo(a, 0);
    version.software = productInfo(a, 7);
    version.uid = part(a, 14, 7);
    version.batch = part(a, 21, 5);
    std::copy_n(a.begin() + 26, 4, version.production.begin());
    version.mode = a[30];
    return Success;
}

MifareSAM::ErrorCode MifareSAM::getRandom(int& value) {
    const Apdu getChallenge{0x84, 0x00, 0x00, true, 4};
    Bytes a;
    ErrorCode rc = command(getChallenge, nullptr, &a);
    if (rc != Success)
        return rc;
    if (a.size() < 4)
        return WrongResponseSize;
    // High byte first. The value is put together unsigned and then converted, so it may be
    // negative: FF FF FF FE becomes -2.
    value = static_cast<int>(static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 |
                             static_cast<uint32_t>(a[2]) << 8 | a[3]);
    // A second challenge, whose outcome does not matter.
    Bytes ignored;
    command(getChallenge, nullptr, &ignored);
    return Success;
}

MifareSAM::ErrorCode MifareSAM::killAuthentication() {
    return command({0xCA, 0x00, 0x00, false}, nullptr, nullptr);
}

// --- Host authentication --------------------------------------------------

MifareSAM::ErrorCode MifareSAM::lockUnlock(const Bytes& key, uint8_t keyNo, uint8_t keyVer) {
    return hostAuthentication(InsLockUnlock, key, {keyNo, keyVer});
}

MifareSAM::ErrorCode MifareSAM::authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer) {
    // 0x00: plain host mode.
    return hostAuthentication(InsAuthenticateHost, key, {keyNo, keyVer, 0x00});
}

MifareSAM::ErrorCode MifareSAM::lockUnlockPart2(const Bytes& data, Bytes& out) {
    return hostPart2(InsLockUnlock, data, out);
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart2(const Bytes& data, Bytes& out) {
    return hostPart2(InsAuthenticateHost, data, out);
}

// Second pass of the host authentication. The SAM must answer 0x90AF because a third pass follows;
// on another status out keeps its old content.
MifareSAM::ErrorCode MifareSAM::hostPart2(uint8_t ins, const Bytes& data, Bytes& out) {
    Bytes a;
    ErrorCode rc = command({ins, 0x00, 0x00, true}, &data, &a, SwMore);
    if (rc == Success)
        out = a;
    return rc;
}

MifareSAM::ErrorCode MifareSAM::hostAuthentication(uint8_t ins, const Bytes& key, const Bytes& firstData) {
    // Cleared before anything can fail, so an attempt that stops halfway does not keep the flag of
    // an earlier one.
    m_unlocked = false;
    if (key.size() != 16 && key.size() != 24)
        return InvalidArgument;
    const Apdu pass{ins, 0x00, 0x00, true};

    Bytes rnd2;
    // The first pass names the key and fetches the SAM's 12-byte random number, Rnd2.
    ErrorCode rc = command(pass, &firstData, &rnd2, SwMore);
    if (rc != Success)
        return rc;
    if (rnd2.size() != 12)
        return WrongResponseSize;

    const Bytes rnd1 = Crypto::random(12);
    Bytes second;
    // Sends 8 MAC bytes over Rnd2, which prove that the host has the key, followed by the host's
    // own 12-byte Rnd1: 20 bytes together.
    rc = hostPart2(ins, Crypto::concat(MACt(rnd2, key), rnd1), second);
    if (rc != Success)
        return rc;
    if (second.size() < 24)
        return WrongResponseSize;
    const Bytes encRndB = part(second, 8, 16); // bytes 0-7: the SAM's MAC over Rnd1

    // Both random numbers enter the derivation, so the key for the last pass differs from run to
    // run. The sizes were settled above, as generateSessionKey returns an empty key for short
    // ones.
    const Bytes kxe = generateSessionKey(key, rnd1, rnd2);
    const Bytes rndA = Crypto::random(16);
    const Bytes cryptogram = calculateEncHost(kxe, encRndB, rndA);
    Bytes third;
    rc = command(pass, &cryptogram, &third);
    if (rc != Success)
        return rc;
    // The SAM returns RndA rotated and enciphered under the derived key. Getting the same value
    // back shows that it derived the same key, and only then is the flag set.
    if (calculateRndA(kxe, third) != rndA)
        return RndAMismatch;
    m_unlocked = true;
    return Success;
}

Bytes MifareSAM::MACt(const Bytes& message, const Bytes& key) {
    Bytes block = message;
    // A 12-byte random number gets four zero bytes to fill one block. A message longer than 16
    // bytes would be cut here, so callers have to stay within that.
    block.resize(16, 0x00);
    const Bytes cmac = Crypto::CMAC(block, key);
    Bytes mac;
    // Keeps the bytes at odd positions 1, 3 .. 15, which shortens a 16-byte CMAC to 8 bytes.
    for (size_t i = 1; i < cmac.size(); i += 2)
        mac.push_back(cmac[i]);
    return mac;
}

Bytes MifareSAM::generateSessionKey(const Bytes& key, const Bytes& rnd1, const Bytes& rnd2) {
    if (rnd1.size() < 12 || rnd2.size() < 12)
        return {};
    Crypto aes(Crypto::CBC_AES128, key);
    auto encipher = [&](const Bytes& sv) {
        // Set up anew for each vector, so that the second one is not chained to the result of the
        // first.
        aes.init(Crypto::CBC_AES128, key);
        return aes.encrypt(sv);
    };
    if (key.size() == 16)
        return encipher(sessionVector(rnd1, rnd2, 7, 0, 0x91));
    // A 24-byte key needs more than one block, so two vectors are enciphered. They differ in their
    // constant and in the windows they take from the random numbers: bytes 7-11 and 0-4 for the
    // first, 6-10 and 1-5 for the second.
    const Bytes a = encipher(sessionVector(rnd1, rnd2, 7, 0, 0x93));
    const Bytes b = encipher(sessionVector(rnd1, rnd2, 6, 1, 0x94));
    if (a.size() != 16 || b.size() != 16)
        return {};
    // Joins a[0-7], a[8-15] XOR b[0-7] and b[8-15] to 24 bytes, so both blocks contribute to the
    // result. The size test above protects the raw pointers of the XOR.
    Bytes kxe = part(a, 0, 8);
    kxe = Crypto::concat(kxe, Crypto::XOR(&a[8], &b[0], 8));
    return Crypto::concat(kxe, part(b, 8, 8));
}

// The decipherments here are raw: RndB and RndA are random and may well end
// in 0x80 00.., which unpadding would cut off.
Bytes MifareSAM::calculateEncHost(const Bytes& key, const Bytes& encRndB, const Bytes& rndA) {
    Crypto aes(Crypto::CBC_AES128, key);
    const Bytes rndB = aes.decryptRaw(encRndB);
    // The decryption has moved the CBC chain on; the cryptogram has to start a new one.
    aes.init(Crypto::CBC_AES128, key);
    // RndB goes back rotated by two bytes, 00 01 .. 0F becoming 02 .. 0F 00 01. The DESFire
    // exchange rotates by one.
    return aes.encrypt(Crypto::concat(rndA, Crypto::rotateLeft(rndB, 2)));
}

Bytes MifareSAM::calculateRndA(const Bytes& key, const Bytes& answer) {
    Crypto aes(Crypto::CBC_AES128, key);
    return Crypto::rotateRight(aes.decryptRaw(answer), 2);
}

// --- Card-facing operations -----------------------------------------------

MifareSAM::ErrorCode MifareSAM::activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput) {
    const Bytes data = Crypto::concat({keyNo, keyVer}, divInput);
    // P1 tells the SAM whether diversification input follows, so an empty divInput activates the
    // key as it is stored.
    return command({0x01, static_cast<uint8_t>(divInput.empty() ? 0x00 : 0x01), 0x00, false}, &data, nullptr);
}

MifareSAM::ErrorCode MifareSAM::loadInitVector(const Bytes& iv) {
    return command({0x71, 0x00, 0x00, false}, &iv, nullptr);
}

MifareSAM::ErrorCode MifareSAM::authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& encRndB,
                                                      const Bytes& divInput, Bytes& out) {
    Bytes data = Crypto::concat({keyNo, 0x00}, encRndB);
    // The mode is also sent as P1, where bit 0 announces the diversification input. Data and flag
    // must agree, so divInput is ignored while the bit is clear.
    if (authMode & 0x01)
        data = Crypto::concat(data, divInput);
    Bytes a;
    // The SAM stays in the middle of the authentication after 0x90AF; authenticatePICCPart2
    // completes it with the card's answer.
    ErrorCode rc = command({0x0A, authMode, 0x00, true}, &data, &a, SwMore);
    if (rc != Success)
        return rc;
    if (a.size() < 16)
        return WrongResponseSize;
    out = a;
    return Success;
}

MifareSAM::ErrorCode MifareSAM::authenticatePICCPart2(const Bytes& answer) {
    return command({0x0A, 0x00, 0x00, false}, &answer, nullptr);
}

// Frames of at most 255 bytes; P1 0xAF while another frame follows; the MAC
// length (P2) and, for generation, Le on the last frame only.
MifareSAM::ErrorCode MifareSAM::macCommand(uint8_t ins, const Bytes& data, uint8_t macLength, bool wantMac,
                                           Bytes* mac) {
    std::vector<Frame> frames;
    for (Bytes& f : cut(data, MacFrame))
        frames.push_back({std::move(f), {ins, MoreFrames, 0x00, false}});
    // Without data nothing is sent: the result is Success and the caller's mac stays as it was.
    if (frames.empty())
        return Success;
    // 300 bytes go out as 255 with P1 0xAF and 45 with P1 0x00. A MAC length of 16 gives P2 0x10.
    frames.back().apdu = {ins, 0x00, static_cast<uint8_t>(macLength & 0x1F), wantMac};
    Bytes last;
    // Each answer replaces the one before, so what remains is that of the last frame, the one that
    // asks for the MAC.
    ErrorCode rc = chain(frames, [&](Bytes& answer) { last = std::move(answer); });
    if (rc == Success && mac)
        *mac = last;
    return rc;
}

MifareSAM::ErrorCode MifareSAM::generateMAC(const Bytes& data, Bytes& mac, uint8_t macLength) {
    return macCommand(0x7C, data, macLength, true, &mac);
}

MifareSAM::ErrorCode MifareSAM::verifyMAC(const Bytes& data, uint8_t macLength) {
    // The SAM compares the MAC itself, so no answer data are requested and the verdict is the
    // returned code.
    return macCommand(0x5C, data, macLength, false, nullptr);
}

// The first frame carries the plain length (3 bytes, least significant
// first). Frames that more cipher data follows go with P1 0xAF, as in every
// other chained command: a SAM reads a frame with P1 0x00 as the last one.
MifareSAM::ErrorCode MifareSAM::decipherData(const Bytes& cipher, Bytes& plain, unsigned int plainLength) {
    std::vector<Frame> frames;
    for (Bytes& f : cut(cipher, DecipherFrame))
        frames.push_back({std::move(f), {0xDD, MoreFrames, 0x00, true}});
    if (frames.empty())
        return Success;
    // A plain length of 1000 (0x3E8) is sent as E8 03 00.
    const Bytes length{static_cast<uint8_t>(plainLength), static_cast<uint8_t>(plainLength >> 8),
                       static_cast<uint8_t>(plainLength >> 16)};
    frames.front().data = Crypto::concat(length, frames.front().data);
    // Done last so that it also holds for a single frame, which is first and last at once. 600
    // cipher bytes make frames of 248, 248 and 104.
    frames.back().apdu.p1 = 0x00;
    // The pieces are added to what plain already holds. If a later frame fails, the earlier pieces
    // remain in it, so the caller must look at the returned code.
    return chain(frames, [&](Bytes& answer) { plain.insert(plain.end(), answer.begin(), answer.end()); });
}

MifareSAM::ErrorCode MifareSAM::encipherOfflineData(const Bytes& plain, Bytes& cipher) {
    const Bytes data = Crypto::pad(plain, 16);
    Bytes a;
    ErrorCode rc = command({0x0E, 0x00, 0x00, true}, &data, &a);
    if (rc == Success)
        cipher = a;
    return rc;
}

MifareSAM::ErrorCode MifareSAM::decipherOfflineData(const Bytes& cipher, Bytes& plain) {
    Bytes a;
    ErrorCode rc = command({0x0D, 0x00, 0x00, true}, &cipher, &a);
    // Suits data that were padded before encryption. Random values need decipherOfflineDataRaw,
    // since their last bytes may look like padding.
    if (rc == Success)
        plain = Crypto::unpad(a, 16);
    return rc;
}

// Unpadding only ever strips 0x80 and the zeros after it from whole blocks,
// so what it took is known from the length and can be put back.
MifareSAM::ErrorCode MifareSAM::decipherOfflineDataRaw(const Bytes& cipher, Bytes& plain) {
    Bytes p;
    ErrorCode rc = decipherOfflineData(cipher, p);
    if (rc != Success)
        return rc;
    // A 16-byte block ending in 80 00 00 comes back as 13 bytes; adding 0x80 and filling with
    // zeros up to 16 restores it. If nothing was stripped, the sizes are equal and the data stay
    // untouched.
    if (p.size() < cipher.size()) {
        p.push_back(0x80);
        p.resize(cipher.size(), 0x00);
    }
    plain = p;
    return Success;
}

MifareSAM::ErrorCode MifareSAM::changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                              uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew,
                                              uint8_t keyVerNew, const Bytes& divInput, Bytes& cryptogram) {
    // The card's key number takes the low four bits and the master key flag sits above them:
    // master key 2 gives 0x12.
    const uint8_t p2 = static_cast<uint8_t>((isMasterKey ? 0x10 : 0x00) | (desKeyNum & 0x0F));
    const Bytes data = Crypto::concat({keyNumCur, keyVerCur, keyNumNew, keyVerNew}, divInput);
    Bytes a;
    ErrorCode rc = command({0xC4, keyCompMethod, p2, true}, &data, &a);
    if (rc == Success)
        cryptogram = a;
    return rc;
}

// --- Texts ------------------------------------------------------------------

std::string MifareSAM::errorToStr(ErrorCode code) {
    static const std::map<ErrorCode, const char*> texts{
        {0x6400, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
        {0x6401, "RC52x/RC663 interface error."},
        {0x6502, "SAM Key reference invalid."},
        {0x6503, "SAM Key usage counter number invalid."},
        {0x6581, "EEPROM high voltage failure. SAM permanently disabled."},
        {0x6700, "Wrong length of the APDU or wrong Lc byte."},
        {0x6883, "Final chained command expected; running command aborted, new command ignored."},
        {0x6982, "Security status not satisfied (cryptogram incorrect)."},
        {0x6984, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
        {0x6985, "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
        {0x6A80, "Incorrect parameters in the command data field or incorrect APDU framing."},
        {0x6A82, "Key Version not found."},
        {0x6A84, "SAM Host protection error, only valid in AV2 mode."},
        {0x6A86, "Incorrect value for parameter P1 and/or P2."},
        {0x6C00, "Incorrect Le value."},
        {0x6D00, "Instruction code not supported or invalid or not available in the current state of the SAM."},
        {0x6E00, "Class not supported."},
        {0x6F00, "No precise diagnosis."},
        {0x901E, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
        {TransmitFailed, "APDU transmit failed or no response received."},
        {NoSAM, "No SAM assigned."},
        {WrongResponseSize, "Received APDU data has wrong size."},
        {ICCNotPresent, "ICC not present in selected slot."},
        {PowerFailed, "ICC power on/off failed."},
        {PPSFailed, "Set Protocol Parameter Selection (PPS) failed."},
        {CommSettingsFailed, "Set Communication settings failed."},
        {UnexpectedATR, "Unexpected Answer-to-Reset received."},
        {RndAMismatch, "SAM authentication failed, received RndA does not match calculated RndA."},
        {InvalidArgument, "Invalid argument, nothing sent to the SAM."},
    };
    // Codes may be status words of the SAM or the class's own values. Both are looked up in one
    // table, and a code without an entry still shows its number, as in (6999) Unknown error code.
    auto it = texts.find(code);
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "(%04x) ", static_cast<unsigned>(code));
    return std::string(prefix) + (it != texts.end() ? it->second : "Unknown error code.");
}

} // namespace NFC

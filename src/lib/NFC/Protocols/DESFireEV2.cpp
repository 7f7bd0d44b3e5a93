/*
 * Authenticates to a card and then exchanges file commands whose requests and answers carry MACs.
 * Both authentication forms pass their cipher steps to one common exchange, which leaves the
 * session keys, the transaction identifier and a zeroed command counter in the object. A request
 * is MACed with the current counter and sent, and its answer goes to a decoding step that advances
 * the counter before it checks the MAC. That order must be kept, because host and card have to
 * agree on the counter. Without an authenticated session the same commands go out without a MAC
 * and their answers are not checked.
 */
#include "Protocols/DESFireEV2.h"

#include "Common/NFCCrypto.h"
#include "Common/NFCLog.h"
#include "Protocols/DESFireBytes.h"
#include "Protocols/MifareSAM.h"
#include "String.h"

#include <algorithm>

namespace NFC {

using namespace desfire;

namespace {

constexpr size_t MacLength = 8;
// Size of RndA and RndB, one AES block. The answer to part 1 is therefore 1 + 16 = 17 bytes and
// the answer to part 2 is 1 + 32 = 33, status byte included.
constexpr size_t RndLength = 16;

} // namespace

const DESFire::Bytes DESFireEV2::SV1Prefix{0xA5, 0x5A, 0x00, 0x01, 0x00, 0x80};
const DESFire::Bytes DESFireEV2::SV2Prefix{0x5A, 0xA5, 0x00, 0x01, 0x00, 0x80};

DESFireEV2::DESFireEV2(std::shared_ptr<ISO14443> iso14443, const Bytes& uid, const Bytes& ats)
    : DESFire(std::move(iso14443), uid, ats) {}

DESFireEV2::~DESFireEV2() = default;

// --- first authentication -------------------------------------------------

DESFire::Error DESFireEV2::authenticateEV2FirstPart1(uint8_t keyNo, Bytes& inOut) {
    Bytes answer;
    // Whatever the caller put into inOut is sent behind the three header bytes;
    // firstAuthentication passes it empty.
    if (transceive(frame({0x71, keyNo, 0x00}, inOut), answer) != None)
        return Timeout;
    const Error status = checkResponse(answer, 1 + RndLength);
    if (status != AdditionalFrame)
        return status;
    inOut = slice(answer, 1);
    return None;
}

DESFire::Error DESFireEV2::authenticateEV2FirstPart2(const Bytes& data, Bytes& out) {
    Bytes answer;
    if (transceive(frame({MoreFrames}, data), answer) != None)
        return Timeout;
    const Error status = checkResponse(answer, 1 + 2 * RndLength);
    if (status != None)
        return status;
    out = slice(answer, 1);
    return None;
}

// Works on locals and writes the members at the very end, so a failing step cannot leave a mixture
// of old and new session state. The functions in ciphers are called in a fixed order: decipher,
// encipher, decipher, then sessionKey for the MAC key and for the encryption key. The SAM form
// relies on decipher coming first.
DESFire::Error DESFireEV2::firstAuthentication(uint8_t keyNo, const Ciphers& ciphers) {
    Bytes rndBEnc;
    if (const Error e = authenticateEV2FirstPart1(keyNo, rndBEnc); e != None)
        return e;
    Bytes rndB;
    if (const Error e = ciphers.decipher(rndBEnc, rndB); e != None)
        return e;
    // The session vector reads RndB at fixed positions up to byte 15, so another length has to
    // stop here.
    if (rndB.size() != RndLength)
        return InvalidResponseSize;
    // The card expects RndB back rotated by one byte: 00 01 .. 0F becomes 01 .. 0F 00. This shows
    // that the host could decipher it.
    const Bytes rndBRot = Crypto::rotateLeft(rndB, 1);
    const Bytes rndA = random(RndLength);
    if (rndA.size() != RndLength)
        return RndAMismatch;
    const Bytes rndARndB = Crypto::concat(rndA, rndBRot);
    Bytes cryptogram;
    if (const Error e = ciphers.encipher(rndARndB, cryptogram); e != None)
        return e;
    // Enciphered values go through logBytes, but RndA and RndB go through logSecret, because the
    // session keys are derived from them.
    logBytes("RndB_enc", rndBEnc);
    logSecret("RndB", rndB);
    logSecret("RndB_rot", rndBRot);
    logSecret("RndA", rndA);
    logSecret("RndARndB", rndARndB);
    logBytes("RndARndB_enc", cryptogram);

    Bytes answer;
    if (const Error e = authenticateEV2FirstPart2(cryptogram, answer); e != None)
        return e;
    Bytes plain;
    if (const Error e = ciphers.decipher(answer, plain); e != None)
        return e;
    // The 32 bytes are TI (0-3), the rotated RndA (4-19), PDCap2 (20-25) and PCDCap2 (26-31): 4 +
    // 16 + 6 + 6.
    if (plain.size() < 2 * RndLength)
        return InvalidResponseSize;
    const Bytes ti = slice(plain, 0, 4);
    const Bytes rndARx = Crypto::rotateRight(slice(plain, 4, RndLength), 1);
    logBytes("TI", ti);
    logSecret("RndA_rx", rndARx);
    logBytes("PDCap2", slice(plain, 20, 6));
    logBytes("PCDCap2", slice(plain, 26, 6));
    // Undoing the card's rotation must give back the RndA sent above. A card without the same key
    // cannot produce it, so no session key is derived before this test.
    if (rndARx != rndA)
        return RndAMismatch;

    // Both keys are computed before either is stored. A sessionKey function reports failure by an
    // empty result, which the size test below turns into SAMError.
    Bytes macKey = ciphers.sessionKey(rndA, rndB, true);
    Bytes encKey = ciphers.sessionKey(rndA, rndB, false);
    if (macKey.size() != 16 || encKey.size() != 16)
        return SAMError;
    m_macKey = std::move(macKey);
    m_encKey = std::move(encKey);
    m_ti = ti;
    // The first command after authentication is MACed with counter 0 and its answer is checked
    // with counter 1.
    m_counter = 0;
    m_authenticated = true;
    return None;
}

DESFire::Error DESFireEV2::authenticateEV2First(uint8_t keyNo, const Bytes& key) {
    if (key.size() != 16)
        return InvalidArgument;
    // Every cipher step starts a fresh chain (zero IV), as the card does.
    auto step = [&key](bool encipher) {
        // The key is captured by reference, which holds because firstAuthentication finishes
        // before this call returns; encipher is a parameter of the outer lambda and has to be
        // copied.
        return [&key, encipher](const Bytes& in, Bytes& out) -> Error {
            Crypto cipher(Crypto::CBC_AES128, key);
            // The raw decryption keeps trailing bytes as they are: random data may end like
            // padding and must not be shortened.
            out = encipher ? cipher.encrypt(in) : cipher.decryptRaw(in);
            return out.empty() ? InvalidResponseSize : None;
        };
    };
    // The session keys come from the key that authenticated.
    auto sessionKey = [&key](const Bytes& rndA, const Bytes& rndB, bool mac) {
        return mac ? sessionKeyMac(key, rndA, rndB) : sessionKeyEnc(key, rndA, rndB);
    };
    // Ciphers takes decipher first, then encipher, hence step(false) before step(true).
    return firstAuthentication(keyNo, {step(false), step(true), sessionKey});
}

DESFire::Error DESFireEV2::authenticateEV2First(uint8_t cardKeyNo, uint8_t samKeyNo,
                                                 std::shared_ptr<MifareSAM> sam) {
    Log::print(Log::Card, "Authenticating EV2 First with diversified key (desKeyNo=%d, samKeyNo=%d, samKeyVer=%d)",
               cardKeyNo, samKeyNo, 0);
    if (!sam)
        return SAMError;
    bool activated = false;
    // Keeps the SAM's own code through setSamError and reduces it to SAMError for the caller.
    auto samCall = [this](int code) { return code == 0 ? None : (setSamError(code), SAMError); };
    // These lambdas refer to locals of this call, so the struct must not outlive it.
    Ciphers ciphers{
        [&](const Bytes& in, Bytes& out) -> Error {
            // The offline key is activated once the card has answered part 1.
            if (!activated) {
                // The UID is the diversification input, so the activated key fits this one card.
                // The second decipher call, for the answer to part 2, finds the flag set and goes
                // on with the same key.
                if (const Error e = samCall(sam->activateOfflineKey(samKeyNo, 0, uid())); e != None)
                    return e;
                activated = true;
            }
            return samCall(sam->decipherOfflineDataRaw(in, out));
        },
        [&](const Bytes& in, Bytes& out) -> Error { return samCall(sam->encipherOfflineData(in, out)); },
        // The SAM that holds the card key computes the session keys.
        [&](const Bytes& rndA, const Bytes& rndB, bool mac) {
            Bytes key;
            // Asks for all 16 bytes of the CMAC, because the MAC itself is the session key here.
            // The 32-byte vector fits into a single SAM frame.
            const int code = sam->generateMAC(sessionVector(mac ? SV2Prefix : SV1Prefix, rndA, rndB), key, 16);
            if (code != 0) {
                setSamError(code);
                return Bytes{};
            }
            return key;
        },
    };
    // The SAM sees RndA and RndB in the clear (encipherOfflineData takes
    // RndA || RndB', decipherOfflineData gives RndB) and answers with the
    // session keys: none of its APDUs may reach the log readable.
    const Log::SecretScope secret;
    return firstAuthentication(cardKeyNo, ciphers);
}

// --- session keys ---------------------------------------------------------

DESFire::Bytes DESFireEV2::sessionVector(const Bytes& prefix, const Bytes& rndA, const Bytes& rndB) {
    // Yields 6 + 2 + 6 + 10 + 8 = 32 bytes, two AES blocks: prefix, RndA[0-1], RndA[2-7] XOR
    // RndB[0-5], RndB[6-15], RndA[8-15]. The XOR reads through raw pointers, so callers must make
    // sure that both randoms hold 16 bytes.
    Bytes sv = prefix;
    append(sv, slice(rndA, 0, 2));
    append(sv, Crypto::XOR(rndA.data() + 2, rndB.data(), 6));
    append(sv, slice(rndB, 6, 10));
    append(sv, slice(rndA, 8, 8));
    return sv;
}

DESFire::Bytes DESFireEV2::sessionKeyMac(const Bytes& key, const Bytes& rndA, const Bytes& rndB) {
    if (rndA.size() < RndLength || rndB.size() < RndLength)
        return {};
    return Crypto::CMAC(sessionVector(SV2Prefix, rndA, rndB), key);
}

DESFire::Bytes DESFireEV2::sessionKeyEnc(const Bytes& key, const Bytes& rndA, const Bytes& rndB) {
    if (rndA.size() < RndLength || rndB.size() < RndLength)
        return {};
    return Crypto::CMAC(sessionVector(SV1Prefix, rndA, rndB), key);
}

// Uses the SAM returned by sam(), which the caller must have found non-null, and whatever offline
// key is active in it.
DESFire::Bytes DESFireEV2::samSessionKey(const Bytes& sv) {
    Bytes key;
    const Log::SecretScope secret; // the SAM's answer is the session key
    if (const int code = sam()->generateMAC(sv, key, 16); code != 0) {
        setSamError(code);
        return {};
    }
    return key;
}

// Returns the key without storing it: the session that the file commands use is set by
// firstAuthentication alone.
DESFire::Bytes DESFireEV2::generateSessionKeyMac(const Bytes& rndA, const Bytes& rndB) {
    if (rndA.size() < RndLength || rndB.size() < RndLength)
        return {};
    if (sam())
        return samSessionKey(sessionVector(SV2Prefix, rndA, rndB));
    Log::print(Log::Card, "No SAM. Using default key.");
    return sessionKeyMac(defaultKey(), rndA, rndB);
}

DESFire::Bytes DESFireEV2::generateSessionKeyEnc(const Bytes& rndA, const Bytes& rndB) {
    if (rndA.size() < RndLength || rndB.size() < RndLength)
        return {};
    if (sam())
        return samSessionKey(sessionVector(SV1Prefix, rndA, rndB));
    Log::print(Log::Card, "No SAM. Using default key.");
    return sessionKeyEnc(defaultKey(), rndA, rndB);
}

// --- MACs -----------------------------------------------------------------

DESFire::Bytes DESFireEV2::macInput(uint8_t command) const {
    // Common start of the MAC inputs: code, counter with the low byte first, TI. Command 0xBD at
    // counter 1 gives BD 01 00 followed by the four TI bytes. An answer puts its status byte in
    // the place of the command.
    Bytes input = frame({command});
    putLE(input, m_counter, 2);
    append(input, m_ti);
    return input;
}

DESFire::Bytes DESFireEV2::mac(const Bytes& input) const {
    Log::print(Log::Card, "Data for CMAC : (%d) %s", static_cast<int>(input.size()), String::toHex(input).c_str());
    return Crypto::MACt(input, m_macKey);
}

// The fields must follow in the same order and width as in encodeRequest, or the MAC would not
// match the bytes sent. The counter is read but not advanced, so this has to run before the answer
// is decoded.
DESFire::Bytes DESFireEV2::generateRequestMAC(uint8_t command, uint8_t fileNo, uint32_t offset, uint32_t length,
                                               const Bytes& data) {
    Bytes input = macInput(command);
    input.push_back(fileNo);
    putLE(input, offset, 3);
    putLE(input, length, 3);
    append(input, data);
    return mac(input);
}

DESFire::Bytes DESFireEV2::generateRequestMAC(uint8_t command, uint8_t fileNo) {
    Bytes input = macInput(command);
    input.push_back(fileNo);
    return mac(input);
}

DESFire::Bytes DESFireEV2::generateRequestMAC(uint8_t command) { return mac(macInput(command)); }

DESFire::Bytes DESFireEV2::generateResponseMAC(uint8_t status, const Bytes& data) {
    Bytes input = macInput(status);
    append(input, data);
    return mac(input);
}

// --- request encoding and response decoding --------------------------------

DESFire::Bytes DESFireEV2::encodeRequest(FileCommSet mode, uint8_t command, uint8_t fileNo, uint32_t offset,
                                         uint32_t length, const Bytes& data) {
    // Offset and length take three bytes each, low byte first, so they must stay below 0x1000000.
    // Reading 32 bytes at offset 0 of file 2 gives BD 02 00 00 00 20 00 00, and 8 MAC bytes follow
    // in a session.
    Bytes request = frame({command, fileNo});
    putLE(request, offset, 3);
    putLE(request, length, 3);
    append(request, data);
    if (mode == MACed && m_authenticated)
        append(request, generateRequestMAC(command, fileNo, offset, length, data));
    return request;
}

DESFire::Error DESFireEV2::decodeResponse(FileCommSet mode, const Bytes& answer, Bytes& out) {
    // The counter moves in every mode and before the check, because the card computes the answer's
    // MAC with the advanced value. It is 16 bits wide and goes from 65535 to 0.
    ++m_counter;
    out.clear();
    if (mode != MACed || !m_authenticated) {
        out = answer;
        return None;
    }
    if (answer.size() < MacLength)
        return InvalidResponseSize;
    // A 40-byte answer splits into 32 data bytes and the MAC at 32-39. On a mismatch out is
    // already filled, so the caller must go by the returned error.
    out = slice(answer, 0, answer.size() - MacLength);
    return slice(answer, out.size(), MacLength) == generateResponseMAC(0x00, out) ? None : CMACMismatch;
}

// Form for commands whose answer holds no data: the MAC then covers just status 0x00, the counter
// and TI. Callers get here after a successful status, which is why 0x00 is fixed.
DESFire::Error DESFireEV2::decodeResponse(FileCommSet mode, const Bytes& answer) {
    ++m_counter;
    if (mode != MACed || !m_authenticated)
        return None;
    if (answer.size() < MacLength)
        return InvalidResponseSize;
    return slice(answer, answer.size() - MacLength, MacLength) == generateResponseMAC(0x00, {}) ? None
                                                                                               : CMACMismatch;
}

// --- file commands ------------------------------------------------------------

DESFire::Error DESFireEV2::readChainedMACed(uint8_t command, uint8_t fileNo, uint32_t offset, uint32_t length,
                                            Bytes& data) {
    Bytes collected;
    // The MAC stands at the end of the collected data and covers all of it, so it can be checked
    // only once the chain is complete. If the chain fails, decodeResponse is not reached and the
    // counter stays.
    const Error status = readChained(encodeRequest(MACed, command, fileNo, offset, length, {}), collected);
    if (status != None)
        return status;
    Bytes plain;
    const Error result = decodeResponse(MACed, collected, plain);
    // Data whose MAC failed never reach the caller.
    if (result == None)
        append(data, plain);
    return result;
}

DESFire::Error DESFireEV2::readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data) {
    Log::print(Log::Card, "Reading  'Data' file   : id=%02x, offset=% 4d, size=% 4d", fileNo, static_cast<int>(offset),
               static_cast<int>(length));
    return readChainedMACed(0xBD, fileNo, offset, length, data);
}

DESFire::Error DESFireEV2::readRecords(uint8_t fileNo, uint32_t offset, uint32_t count, uint32_t recordSize,
                                       Bytes& data) {
    Log::print(Log::Card, "Reading  'Record' file : id=%02x, size=% 4d, offset=% 2d, noOfRecords=% 2d", fileNo,
               static_cast<int>(recordSize), static_cast<int>(offset), static_cast<int>(count));
    // Count takes the place of the length field, so the card is asked for a number of records;
    // recordSize serves the log line alone.
    return readChainedMACed(0xBB, fileNo, offset, count, data);
}

DESFire::Error DESFireEV2::writeChainedMACed(uint8_t command, uint8_t fileNo, uint32_t offset, const Bytes& data) {
    // The MAC is computed over the whole data before cutting, so it may end up divided between two
    // frames.
    const Bytes request = encodeRequest(MACed, command, fileNo, offset, static_cast<uint32_t>(data.size()), data);
    std::vector<Bytes> frames;
    size_t at = std::min(request.size(), MaxFrame);
    frames.push_back(slice(request, 0, at));
    // Continuation frames give one byte to the 0xAF code and so carry at most MaxFrame - 1 bytes
    // of the request. A request of MaxFrame + 10 bytes becomes one full frame and one of 11 bytes.
    for (; at < request.size(); at += MaxFrame - 1)
        frames.push_back(frame({MoreFrames}, slice(request, at, MaxFrame - 1)));
    Bytes answer;
    const Error status = sendChained(frames, answer);
    if (status != None)
        return status;
    return decodeResponse(MACed, slice(answer, 1));
}

DESFire::Error DESFireEV2::writeData(uint8_t fileNo, uint32_t offset, const Bytes& data) {
    Log::print(Log::Card, "Writing  'Data'  file  : id=%02x, size=% 4d, offset=%d", fileNo,
               static_cast<int>(data.size()), static_cast<int>(offset));
    return writeChainedMACed(0x3D, fileNo, offset, data);
}

DESFire::Error DESFireEV2::writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data) {
    Log::print(Log::Card, "Writing  'Record' file : id=%02x, size=% 4d, offset=%d", fileNo,
               static_cast<int>(data.size()), static_cast<int>(offset));
    return writeChainedMACed(0x3B, fileNo, offset, data);
}

// The caller passes the finished MAC, or an empty one outside a session. If a bare status byte
// gets past the length check, the slice below is empty: decodeResponse then returns
// InvalidResponseSize in a session and None outside it.
DESFire::Error DESFireEV2::singleMACed(const Bytes& command, const Bytes& requestMac) {
    Bytes request = command;
    append(request, requestMac);
    Bytes answer;
    if (transceive(request, answer) != None)
        return Timeout;
    const Error status = checkResponse(answer, 1 + MacLength);
    if (status != None)
        return status;
    return decodeResponse(MACed, slice(answer, 1));
}

DESFire::Error DESFireEV2::clearRecordFile(uint8_t fileNo) {
    Log::print(Log::Card, "Clear record file (fileId=%02x)", fileNo);
    return singleMACed({0xEB, fileNo}, m_authenticated ? generateRequestMAC(0xEB, fileNo) : Bytes{});
}

DESFire::Error DESFireEV2::commitTransaction() {
    Log::print(Log::Card, "Commit transaction.");
    // No file number is involved, so the MAC input is seven bytes: the command, two counter bytes
    // and TI.
    return singleMACed({0xC7}, m_authenticated ? generateRequestMAC(0xC7) : Bytes{});
}

DESFire::Error DESFireEV2::abortTransaction() {
    Log::print(Log::Card, "Abort transaction.");
    return singleMACed({0xA7}, m_authenticated ? generateRequestMAC(0xA7) : Bytes{});
}

// --- version --------------------------------------------------------------------

DESFire::Version DESFireEV2::version(const std::shared_ptr<ISO14443>& iso14443) {
    Version v;
    if (!iso14443)
        return v;
    // A bare status byte passes checkResponse but holds no fields: it ends
    // the reading like any other failing step.
    auto step = [&](uint8_t command, size_t minLength, Error expected, Bytes& answer) {
        // The size is tested here as well, so that the fixed indices used on the answer afterwards
        // stay inside it.
        return iso14443->TDX4(frame({command}), answer) && answer.size() >= minLength &&
               checkResponse(answer, minLength) == expected;
    };
    auto info = [](const Bytes& a) {
        return Version::Info{a[1], a[2], a[3], a[4], a[5], a[6], a[7]};
    };
    Bytes answer;
    // The card delivers its version in three parts: 0x60 asks for the first and 0xAF for the next
    // two. The first two must announce another frame, the last must not.
    if (!step(0x60, 8, AdditionalFrame, answer))
        return v;
    v.hardware = info(answer);
    if (!step(MoreFrames, 8, AdditionalFrame, answer))
        return v;
    v.software = info(answer);
    // Status, 7 UID bytes, 5 batch bytes, week and year make 15, which puts the week at index 13
    // and the year at 14.
    if (!step(MoreFrames, 15, None, answer))
        return v;
    v.uid = slice(answer, 1, 7);
    v.batch = slice(answer, 8, 5);
    v.productionWeek = answer[13];
    v.productionYear = answer[14];
    return v;
}

} // namespace NFC

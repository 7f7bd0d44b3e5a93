/*
 * Builds card commands byte by byte and turns the answers into values or status codes. Short
 * commands go through simpleCommand, long reads through readChained and long writes through
 * sendChained, and all of them end in transceive. Reads gather the whole chain before decipherData
 * runs, while writes are enciphered before they are cut into frames. Whether a SAM is assigned
 * decides both the way of authentication and whether data are enciphered, and the last SAM failure
 * is kept for errorstr. A session selects an application, authenticates, works on files and then
 * commits the changes.
 */
#include "Protocols/DESFire.h"

#include "Common/NFCCrypto.h"
#include "Common/NFCLog.h"
#include "Protocols/DESFireBytes.h"
#include "Protocols/MifareSAM.h"
#include "String.h"

#include <algorithm>
#include <map>

namespace NFC {

using namespace desfire;

namespace {


// Numbers travel low byte first: the 24-bit value 0x012345 goes out as 45 23 01. Values for put24
// must stay below 2^24, as only three bytes are sent.
void put24(Bytes& out, uint32_t v) { putLE(out, v, 3); }
void put16(Bytes& out, uint16_t v) { putLE(out, v, 2); }
void put32(Bytes& out, uint32_t v) { putLE(out, v, 4); }
uint32_t get24(const Bytes& b, size_t at) { return getLE(b, at, 3); }
uint32_t get32(const Bytes& b, size_t at) { return getLE(b, at, 4); }

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Keys up to 0xFF are card status bytes; those from 0xFFF9 are the codes made in this layer.
const std::map<int, const char*>& errorTexts() {
    static const std::map<int, const char*> texts{
        {0x00, "None"},
        {0x0C, "No changes done to backup files"},
        {0x0E, "Insufficient NV-Memory to complete command"},
        {0x1C, "Command code not supported"},
        {0x1E, "CRC or MAC does not match data. Padding not valid"},
        {0x40, "Invalid key number specified"},
        {0x7E, "Length of command string invalid"},
        {0x9D, "Current configuration/status does not allow the requested command"},
        {0x9E, "Value of the parameter(s) invalid"},
        {0xA0, "Requested Application ID not present on PICC"},
        {0xA1, "Unrecoverable error within the application, application will be disabled"},
        {0xAE, "Current authentication status does not allow the requested command"},
        {0xAF, "Additional data frame is expected to be send"},
        {0xBE, "Attempt to read/write data beyond the file's/record's limits"},
        {0xC1, "Unrecoverable error within PICC, PICC will be disabled"},
        {0xCA, "Previous command was not fully completed (not all frames were provided)"},
        {0xCD, "PICC was disabled by an unrecoverable error"},
        {0xCE, "Maximum number of allowed application was reached"},
        {0xDE, "Creation failed because of duplicate id"},
        {0xEE, "Could not complete NV-write operation due to loss of power"},
        {0xF0, "Specified file number does not exist"},
        {0xF1, "Unrecoverable error within file, file will be disabled"},
        {0xFFF9, "Invalid argument, nothing sent to PICC"},
        {0xFFFA, "RndA does not match that received from PICC"},
        {0xFFFB, "Mismatching CMAC received from PICC"},
        {0xFFFC, "Error occured during SAM operation"},
        {0xFFFD, "Timeout waiting for transponder response"},
        {0xFFFE, "Invalid response size"},
        {0xFFFF, "Unknown error"},
    };
    return texts;
}

} // namespace

const DESFire::Bytes DESFire::FactoryKey(16, 0x00);

// The default key is copied into each object, so setDefaultKey on one tag does not change another.
// The UID handed to Tag is needed again later: authenticate_SAM passes it to the SAM.
DESFire::DESFire(std::shared_ptr<ISO14443> iso14443, const Bytes& uid, const Bytes& ats)
    : Tag(std::move(iso14443), Tag::MifareDESFire, uid, ats), m_defaultKey(FactoryKey),
      m_random([](size_t n) { return Crypto::random(n); }) {}

DESFire::~DESFire() = default;

// --- exchange helpers ---------------------------------------------------

DESFire::Error DESFire::transceive(const Bytes& frame, Bytes& answer) {
    // A tag without an ISO 14443 layer gives the same Timeout as a failed exchange. None says only
    // that an answer was received; the card's verdict is its first byte, which callers must still
    // check.
    return m_iso14443 && m_iso14443->TDX4(frame, answer) ? None : Timeout;
}

// A single byte is returned as the status whatever minLength says, because a card reports an error
// without data. A lone 0x00 therefore passes as None, and callers that go on to read data must
// check the size themselves. With minLength 5, an answer of 1 byte gives its status, one of 3
// bytes InvalidResponseSize.
DESFire::Error DESFire::checkResponse(const Bytes& response, size_t minLength) {
    if (response.empty())
        return InvalidResponseSize;
    if (response.size() == 1)
        return response[0];
    if (response.size() < minLength)
        return InvalidResponseSize;
    return response[0];
}

// Only the first byte counts; further bytes are ignored. A 0xAF is handed back like any other
// status and not followed, so commands with chained answers need readChained.
DESFire::Error DESFire::simpleCommand(const Bytes& frame) {
    Bytes answer;
    if (transceive(frame, answer) != None)
        return Timeout;
    return answer.empty() ? Error(InvalidResponseSize) : Error(answer[0]);
}

DESFire::Error DESFire::sendChained(const std::vector<Bytes>& frames, Bytes& lastAnswer) {
    // Stays the result when there are no frames to send.
    Error status = InvalidResponseSize;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (transceive(frames[i], lastAnswer) != None)
            return Timeout;
        if (lastAnswer.empty())
            return InvalidResponseSize;
        status = lastAnswer[0];
        // Any status but 0xAF ends the chain, so after an error the remaining frames are not sent.
        // When the card still answers 0xAF to the last frame, that 0xAF is the result.
        if (status != MoreFrames)
            break;
    }
    return status;
}

DESFire::Error DESFire::readChained(const Bytes& frame, const FrameSink& sink) {
    Bytes next = frame;
    for (;;) {
        Bytes answer;
        if (transceive(next, answer) != None)
            return Timeout;
        if (answer.empty())
            return InvalidResponseSize;
        const Error status = answer[0];
        if (status != None && status != AdditionalFrame)
            return status;
        // The sink runs before the status decides about going on, since the last frame (status
        // 0x00) carries data too. A part the sink rejects ends the read without asking for another
        // frame.
        if (!sink(slice(answer, 1)))
            return InvalidResponseSize;
        if (status == None)
            return None;
        next = {MoreFrames};
    }
}

DESFire::Error DESFire::readChained(const Bytes& frame, Bytes& data) {
    return readChained(frame, [&data](const Bytes& part) {
        append(data, part);
        return true;
    });
}

void DESFire::logBytes(const char* label, const Bytes& bytes) {
    // The hex text is a temporary that lives until the print call returns, so its c_str() must not
    // be kept beyond it. Pass only bytes that may appear in the log, such as enciphered
    // challenges; logSecret is for the rest.
    Log::print(Log::Card, "-- %-13s: (%02d) %s", label, static_cast<int>(bytes.size()), String::toHex(bytes).c_str());
}

// Random challenges and session keys are secrets: only their length is logged.
void DESFire::logSecret(const char* label, const Bytes& bytes) {
    Log::print(Log::Card, "-- %-13s: (%02d) (hidden)", label, static_cast<int>(bytes.size()));
}

// Splits a SAM failure in two: the caller gets the general SAMError, and the SAM's own code waits
// in m_samError until errorstr or samError() asks for it.
DESFire::Error DESFire::samFailure(int code) {
    m_samError = code;
    return SAMError;
}

// --- applications -------------------------------------------------------

DESFire::Error DESFire::selectApplication(uint32_t aid) {
    // AID 0 selects the card level, where applications are created and the card is formatted. A
    // select ends the card's current authentication, so authenticate has to follow it, not precede
    // it.
    Bytes command = frame({0x5A});
    put24(command, aid);
    return simpleCommand(command);
}

DESFire::Error DESFire::getApplicationIDs(std::vector<uint32_t>& ids) {
    return readChained({0x6A}, [&ids](const Bytes& part) {
        // An ID must not be split over two frames: 57 bytes are 19 IDs, 58 bytes are refused. IDs
        // from earlier frames are already in the caller's list by then, so the list counts only
        // when the result is None.
        if (part.size() % 3 != 0)
            return false;
        for (size_t i = 0; i < part.size(); i += 3)
            ids.push_back(get24(part, i));
        return true;
    });
}

DESFire::Error DESFire::createApplication(uint32_t aid, const KeySettings1& ks1, const KeySettings2& ks2) {
    Bytes command = frame({0xCA});
    put24(command, aid);
    // The four flags fill bits 0 to 3 and the key number bits 4 to 7: all flags set with key
    // number 2 give 0x2F. The cast drops what lies above bit 7, so a key number must fit in four
    // bits.
    command.push_back(static_cast<uint8_t>(ks1.allowChangeMasterKey | ks1.freeDirectoryList << 1 |
                                         ks1.freeCreateDelete << 2 | ks1.configurationChangeable << 3 |
                                         ks1.changeKeyAccessRights << 4));
    // The cipher sits in the two high bits and the key count in the low four: five AES keys give
    // 0x85. The mask keeps a large count from spilling into the cipher bits, but 17 is then sent
    // as 1.
    command.push_back(static_cast<uint8_t>(static_cast<uint8_t>(ks2.keyType) | (ks2.numberOfKeys & 0x0F)));
    return simpleCommand(command);
}

DESFire::Error DESFire::format() { return simpleCommand({0xFC}); }

// --- files --------------------------------------------------------------

DESFire::Error DESFire::getFileSettings(uint8_t fileNo, FileSettings& s) {
    Bytes answer;
    if (transceive({0xF5, fileNo}, answer) != None)
        return Timeout;
    // The smallest answer is status, file type, communication setting and two bytes of access
    // rights.
    const Error status = checkResponse(answer, 5);
    if (status != None)
        return status;
    // Needed although checkResponse was given the same length: a lone 0x00 passes there as None
    // and would be read past its end here.
    if (answer.size() < 5)
        return InvalidResponseSize;
    s.fileType = answer[1];
    s.commSet = static_cast<FileCommSet>(answer[2]);
    // Low byte first: 34 12 becomes 0x1234.
    s.accessRights = static_cast<uint16_t>(answer[3] | answer[4] << 8);
    // The size fields of FileSettings share storage, so callers must look at fileType before
    // reading one. The type, communication setting and rights are already stored when a length
    // check below fails.
    switch (s.fileType) {
    case 0:
    case 1:
        // Five common bytes and a three-byte size make 8.
        if (answer.size() < 8)
            return InvalidResponseSize;
        s.fileSize = get24(answer, 5);
        return None;
    case 2:
        // Five common bytes, three four-byte numbers and one option byte make 18.
        if (answer.size() < 18)
            return InvalidResponseSize;
        s.lowerLimit = get32(answer, 5);
        s.upperLimit = get32(answer, 9);
        s.limitedCreditValue = get32(answer, 13);
        s.limitedCreditEnabled = answer[17] != 0;
        return None;
    case 3:
    case 4:
        // Five common bytes and three three-byte numbers make 14.
        if (answer.size() < 14)
            return InvalidResponseSize;
        s.recordSize = get24(answer, 5);
        s.maxRecords = get24(answer, 8);
        s.currentRecords = get24(answer, 11);
        return None;
    // An unknown type still counts as success, but only the common fields are filled; the size
    // fields keep what the caller had in them.
    default:
        return None;
    }
}

DESFire::Error DESFire::setFileSettings(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights) {
    Bytes command = frame({0x5F, fileNo, commSet});
    put16(command, accessRights);
    return simpleCommand(command);
}

// Common head of all create commands; the callers add the command code and the parameters of their
// file type. A data file of 32 bytes ends in 20 00 00 and takes 8 bytes in all. The longest
// command, for a value file, has 18 bytes, so one frame is enough.
DESFire::Error DESFire::createFile(uint8_t code, uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                   const Bytes& parameters) {
    Bytes command = frame({code, fileNo, commSet});
    put16(command, accessRights);
    append(command, parameters);
    return simpleCommand(command);
}

DESFire::Error DESFire::createDataFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size) {
    Bytes p;
    put24(p, size);
    return createFile(0xCD, fileNo, commSet, accessRights, p);
}

DESFire::Error DESFire::createBackupFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                         uint32_t size) {
    Bytes p;
    put24(p, size);
    return createFile(0xCB, fileNo, commSet, accessRights, p);
}

DESFire::Error DESFire::createValueFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                        uint32_t lowerLimit, uint32_t upperLimit, uint32_t value,
                                        bool limitedCredit, bool freeGetValue) {
    // The card reads limits and value as signed 32-bit numbers. A negative limit is passed in
    // two's complement, so -1 is given as 0xFFFFFFFF.
    Bytes p;
    put32(p, lowerLimit);
    put32(p, upperLimit);
    put32(p, value);
    // Bit 0 allows limited credit and bit 1 free reading of the value; both together give 0x03.
    p.push_back(static_cast<uint8_t>((limitedCredit ? 0x01 : 0) | (freeGetValue ? 0x02 : 0)));
    return createFile(0xCC, fileNo, commSet, accessRights, p);
}

DESFire::Error DESFire::createLinearRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                               uint32_t recordSize, uint32_t maxRecords) {
    return createRecordFile(0xC1, fileNo, commSet, accessRights, recordSize, maxRecords);
}

DESFire::Error DESFire::createCyclicRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                               uint32_t recordSize, uint32_t maxRecords) {
    // The card needs one record of a cyclic file for the write in progress, so maxRecords must be
    // one more than the number of records to keep.
    return createRecordFile(0xC0, fileNo, commSet, accessRights, recordSize, maxRecords);
}

DESFire::Error DESFire::createRecordFile(uint8_t code, uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                         uint32_t recordSize, uint32_t maxRecords) {
    Bytes p;
    put24(p, recordSize);
    put24(p, maxRecords);
    return createFile(code, fileNo, commSet, accessRights, p);
}

DESFire::Error DESFire::deleteFile(uint8_t fileNo) { return simpleCommand({0xDF, fileNo}); }

DESFire::Error DESFire::clearRecordFile(uint8_t fileNo) { return simpleCommand({0xEB, fileNo}); }

// Changes to backup, value and record files stay pending on the card until this command succeeds;
// abortTransaction drops them. With nothing pending the card answers 0x0C, which is not None.
DESFire::Error DESFire::commitTransaction() { return simpleCommand({0xC7}); }

DESFire::Error DESFire::abortTransaction() { return simpleCommand({0xA7}); }

// --- data ---------------------------------------------------------------

DESFire::Error DESFire::decipherData(Bytes& data, uint32_t plainLength) {
    // Without a SAM the data are already plain and stay untouched, so the read methods can call
    // this unconditionally.
    if (!m_sam)
        return None;
    // Deciphered into a separate buffer, so a SAM failure leaves data as received.
    Bytes plain;
    const int code = m_sam->decipherData(data, plain, plainLength);
    if (code != 0)
        return samFailure(code);
    data = std::move(plain);
    return None;
}

DESFire::Error DESFire::chainedRead(uint8_t code, uint8_t fileNo, uint32_t offset, uint32_t count,
                                    uint32_t plainLength, Bytes& data) {
    Bytes command = frame({code, fileNo});
    put24(command, offset);
    put24(command, count);
    // The SAM deciphers the whole read; earlier contents of data stay as they were.
    Bytes received;
    Error status = readChained(command, received);
    // Deciphering waits for the complete chain, as a frame may end in the middle of a cipher
    // block.
    if (status == None)
        status = decipherData(received, plainLength);
    // Runs after a failure too: frames received before it, or data the SAM could not decipher, are
    // appended as they are. Only a result of None makes the new bytes usable.
    append(data, received);
    return status;
}

DESFire::Error DESFire::readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data) {
    // Count and plain length are both in bytes here. For records they differ: two records of 16
    // bytes are count 2 and plainLength 32.
    return chainedRead(0xBD, fileNo, offset, length, length, data);
}

DESFire::Error DESFire::readRecords(uint8_t fileNo, uint32_t offset, uint32_t count, uint32_t plainLength,
                                    Bytes& data) {
    return chainedRead(0xBB, fileNo, offset, count, plainLength, data);
}

DESFire::Error DESFire::chunkedWrite(uint8_t code, uint8_t fileNo, uint32_t offset, const Bytes& data) {
    Bytes payload = data;
    if (m_sam) {
        Bytes cipher;
        // Enciphered as a whole before the split, so the frame limits below apply to the cipher
        // text, which may be longer than the data.
        const int e = m_sam->encipherData(data, cipher, 0);
        if (e != 0)
            return samFailure(e);
        payload = std::move(cipher);
    }
    Bytes first = frame({code, fileNo});
    put24(first, offset);
    // The length field carries the size of the plain data, not of the enciphered payload.
    put24(first, static_cast<uint32_t>(data.size()));
    // The head takes 8 bytes (code, file number, offset, length), which leaves 52 of the 60 for
    // payload. Later frames hold 59 after their 0xAF: a payload of 120 bytes goes out as 52, 59
    // and 9. Up to 52 bytes the loop adds no frame.
    size_t at = MaxFrame - first.size();
    append(first, slice(payload, 0, at));
    std::vector<Bytes> frames{std::move(first)};
    for (; at < payload.size(); at += MaxFrame - 1)
        frames.push_back(frame({MoreFrames}, slice(payload, at, MaxFrame - 1)));
    Bytes answer;
    return sendChained(frames, answer);
}

DESFire::Error DESFire::writeData(uint8_t fileNo, uint32_t offset, const Bytes& data) {
    return chunkedWrite(0x3D, fileNo, offset, data);
}

DESFire::Error DESFire::writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data) {
    // Here offset counts bytes within the one record being written, whereas readRecords counts it
    // in records.
    return chunkedWrite(0x3B, fileNo, offset, data);
}

// --- values -------------------------------------------------------------

DESFire::Error DESFire::getValue(uint8_t fileNo, uint32_t& value) {
    Bytes answer;
    if (transceive({0x6C, fileNo}, answer) != None)
        return Timeout;
    // Status and a four-byte value; an enciphered answer is longer and passes this minimum as
    // well.
    const Error status = checkResponse(answer, 5);
    if (status != None)
        return status;
    Bytes data = slice(answer, 1);
    if (const Error e = decipherData(data, 4); e != None)
        return e;
    // Catches a lone 0x00, which checkResponse lets through, as well as a deciphered result that
    // is too short. The caller's value is written only after this check.
    if (data.size() < 4)
        return InvalidResponseSize;
    value = get32(data, 0);
    return None;
}

// The amount is unsigned and the command code gives the direction, so a debit of 100 sends 64 00
// 00 00 and not a negative number. The card applies the change only with commitTransaction.
DESFire::Error DESFire::valueCommand(uint8_t code, uint8_t fileNo, uint32_t amount) {
    Bytes bytes;
    put32(bytes, amount);
    if (m_sam) {
        Bytes cipher;
        const int e = m_sam->encipherData(bytes, cipher, 0);
        if (e != 0)
            return samFailure(e);
        bytes = std::move(cipher);
    }
    return simpleCommand(frame({code, fileNo}, bytes));
}

DESFire::Error DESFire::credit(uint8_t fileNo, uint32_t amount) { return valueCommand(0x0C, fileNo, amount); }

DESFire::Error DESFire::debit(uint8_t fileNo, uint32_t amount) { return valueCommand(0xDC, fileNo, amount); }

DESFire::Error DESFire::limitedCredit(uint8_t fileNo, uint32_t amount) {
    return valueCommand(0x1C, fileNo, amount);
}

// --- authentication -----------------------------------------------------

DESFire::Bytes DESFire::generateSessionKey(const Bytes& rndA, const Bytes& rndB) {
    Bytes key = slice(rndA, 0, 4);
    append(key, slice(rndB, 0, 4));
    return key;
}

DESFire::Error DESFire::authenticate(uint8_t cardKeyNo, const Bytes& key) {
    // Refused before the card is asked, so no authentication is left half done.
    if (key.size() != 16 && key.size() != 24)
        return InvalidArgument;
    Bytes answer;
    if (transceive({0x1A, cardKeyNo}, answer) != None)
        return Timeout;
    // Status and at least one 8-byte block of enciphered RndB.
    Error status = checkResponse(answer, 9);
    if (status != MoreFrames)
        return status;
    const Bytes rndBEnc = slice(answer, 1);
    // One chain over the three steps, as the ISO authentication runs it.
    Crypto cipher(Crypto::CBC_3DES, key);
    const Bytes rndB = cipher.decryptRaw(rndBEnc);
    // The card expects its challenge back rotated by one byte: 01 02 .. 08 becomes 02 .. 08 01.
    const Bytes rndBRot = Crypto::rotateLeft(rndB, 1);
    // RndA as long as RndB: 8 bytes for 2-key, 16 for 3-key 3DES.
    const Bytes rndA = random(rndB.size());
    // Stops before the second frame goes out when there is no RndB or when the random source,
    // which setRandomSource can replace, returned a different number of bytes.
    if (rndB.empty() || rndA.size() != rndB.size())
        return InvalidResponseSize;
    const Bytes token = cipher.encrypt(Crypto::concat(rndA, rndBRot));
    logBytes("RndB_enc", rndBEnc);
    logSecret("RndB", rndB);
    logSecret("RndB_rot", rndBRot);
    logSecret("RndA", rndA);
    logSecret("RndARndB", Crypto::concat(rndA, rndBRot));
    logBytes("RndARndB_enc", token);

    // The token covers two challenges, 16 or 32 bytes, and with the leading 0xAF still fits one
    // frame.
    if (transceive(frame({MoreFrames}, token), answer) != None)
        return Timeout;
    status = checkResponse(answer, 9);
    if (status != None)
        return status;
    const Bytes rndAEnc = slice(answer, 1);
    const Bytes rndADec = cipher.decryptRaw(rndAEnc);
    // The card returns RndA rotated left by one byte, so rotating right restores it. Equality
    // shows that the card holds the same key.
    const Bytes rotated = Crypto::rotateRight(rndADec, 1);
    logBytes("RndA_enc", rndAEnc);
    logSecret("RndA_dec", rndADec);
    logSecret("RndA_rot", rotated);
    if (rotated != rndA)
        return PermissionDenied;
    // Set only after the comparison, so a failed attempt does not replace the earlier session key.
    m_sessionKey = generateSessionKey(rndA, rndB);
    logSecret("Session Key", m_sessionKey);
    return None;
}

DESFire::Error DESFire::authenticate_SAM(uint8_t cardKeyNo, uint8_t samKeyNo) {
    if (!m_sam)
        return SAMError;
    // Card frames and SAM APDUs of the whole exchange carry the challenges.
    const Log::SecretScope secret;
    Bytes answer;
    if (transceive({0x0A, cardKeyNo}, answer) != None)
        return Timeout;
    if (answer.empty())
        return InvalidResponseSize;
    if (answer[0] != MoreFrames)
        return answer[0];
    if (answer.size() < 9)
        return InvalidResponseSize;
    const Bytes ekRndB = slice(answer, 1, 8);
    Bytes samAnswer;
    // Part 1 turns the card's enciphered challenge into the answer for the card. The UID goes
    // along because the SAM derives the card's key from it.
    if (const int e = m_sam->authenticatePICCPart1(samKeyNo, 0x11, ekRndB, uid(), samAnswer); e != 0)
        return samFailure(e);
    // After part 1 the SAM waits for part 2. Each exit below caused by the card therefore sends
    // this filler first to end the pending authentication. The SAM's result is ignored there,
    // since the caller should see the card's failure. A new early return in this stretch must do
    // the same.
    const Bytes closePending(8, 0x00);
    if (transceive(frame({MoreFrames}, slice(samAnswer, 0, 16)), answer) != None) {
        m_sam->authenticatePICCPart2(closePending);
        return Timeout;
    }
    if (answer.empty()) {
        m_sam->authenticatePICCPart2(closePending);
        return InvalidResponseSize;
    }
    const Error status = answer[0];
    if (status != None && status != MoreFrames) {
        m_sam->authenticatePICCPart2(closePending);
        return status;
    }
    if (answer.size() < 9) {
        m_sam->authenticatePICCPart2(closePending);
        return InvalidResponseSize;
    }
    // The SAM checks the card's answer itself. The session key stays inside it, so sessionKey() is
    // not updated on this path.
    if (const int e = m_sam->authenticatePICCPart2(slice(answer, 1, 8)); e != 0)
        return samFailure(e);
    return None;
}

DESFire::Error DESFire::authenticate(uint8_t cardKeyNo, uint8_t samKeyNo) {
    if (m_sam)
        return authenticate_SAM(cardKeyNo, samKeyNo);
    // Without a SAM only the card master key can be tried, with the default
    // key; any other key cannot be authenticated and must not look as if it was.
    if (cardKeyNo == 0)
        return authenticate(cardKeyNo, m_defaultKey);
    // Returns SAMError at once, without a frame to the card, because m_sam is null here.
    return authenticate_SAM(cardKeyNo, samKeyNo);
}

// --- texts --------------------------------------------------------------

std::string DESFire::errorstr(Error code) const {
    // The text belongs to the SAM code stored last, so ask for it before another SAM failure
    // replaces that code.
    if (code == SAMError)
        return MifareSAM::errorToStr(m_samError);
    const auto& texts = errorTexts();
    auto it = texts.find(code);
    return it == texts.end() ? "Unknown error" : it->second;
}

std::string DESFire::Version::toString() const {
    // The upper seven bits of the size byte are a power of two: 0x18 gives exponent 12, so 4096
    // bytes, shown as 4K. Exponents from 31 up would overflow a 32-bit long and are shown as 0.
    const int exponent = hardware.storageSize >> 1;
    const long storage = exponent < 31 ? 1L << exponent : 0;
    // Any major version other than 2 is shown as EV1.
    const char* generation = software.majorVersion == 2 ? "EV2" : "EV1";
    // Each line built by one format: GCC 12 warns falsely (array bounds) on
    // a literal prepended to a temporary string in sanitizer builds.
    std::string text = String::format("--- DESFire %s (%ldK) -------------------------\n", generation, storage >> 10);
    text += String::format("UID          : %s\n", String::toHex(uid).c_str());
    text += String::format("Vendor ID    : NXP (%d)\n", hardware.vendorID);
    auto info = [](const char* label, const Info& i) {
        return String::format("%s: v%d.%d (%d/%d)\n", label, i.majorVersion, i.minorVersion, i.type, i.subType);
    };
    text += info("Hardware     ", hardware);
    text += info("Software     ", software);
    text += String::format("Storage size : %ld byte(s)\n", storage);
    // Week and year are BCD, so printing them as hex gives the decimal digits: 0x23 appears as
    // 2023.
    text += String::format("Production   : 20%x (wk %x)\n", productionYear, productionWeek);
    text += String::format("Protocol     : %d\n", software.protocol);
    text += "----------------------------------------------";
    return text;
}

} // namespace NFC

#pragma once
// Card-level client of MIFARE DESFire EV1 cards (and the base of the EV2
// client).
//
// Each operation builds a native DESFire frame, sends it through the tag's
// ISO 14443-4 layer, follows the card's 0xAF chaining both ways and returns
// the card's status byte or one of the layer's own codes (0xFFF9-0xFFFF),
// which no card sends: a refusal made here never reads as the card's answer.
// With a MIFARE SAM assigned, authentication (0x0A) runs inside the SAM and
// file and value data are enciphered and deciphered by it; without one all
// data go plain. Nothing throws. Not thread-safe: one object, one thread.
#include "Common/NFCTag.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NFC {

class MifareSAM;

class DESFire : public Tag {
public:
    using Bytes = std::vector<uint8_t>;
    // A card status byte (0x00 success, 0xAF more frames) or a layer code.
    using Error = int;
    // n random bytes (authentication challenges).
    using RandomSource = std::function<Bytes(size_t)>;
    // The command byte asking the card for the next frame of a chain.
    static constexpr uint8_t MoreFrames = 0xAF;
    // Most bytes of one frame to the card.
    static constexpr size_t MaxFrame = 60;

    enum : Error {
        None = 0x00,
        ParameterError = 0x9E,
        PermissionDenied = 0xAE,
        AdditionalFrame = 0xAF,
        InvalidArgument = 0xFFF9, // refused before anything was sent
        RndAMismatch = 0xFFFA,
        CMACMismatch = 0xFFFB,
        SAMError = 0xFFFC,
        Timeout = 0xFFFD,
        InvalidResponseSize = 0xFFFE,
        Unknown = 0xFFFF,
    };

    // Sent to the card as given; the class does not choose its secure
    // messaging by it.
    enum FileCommSet : uint8_t {
        Plain = 0,
        MACed = 1,
        Enciphered = 3,
    };

    struct FileSettings {
        uint32_t fileType = 0; // 0 data, 1 backup, 2 value, 3 linear, 4 cyclic record
        FileCommSet commSet = Plain;
        uint16_t accessRights = 0;
        union {
            uint32_t fileSize = 0; // data files
            uint32_t lowerLimit;   // value files
            uint32_t recordSize;   // record files
        };
        union {
            uint32_t upperLimit = 0; // value files
            uint32_t maxRecords;     // record files
        };
        union {
            uint32_t limitedCreditValue = 0; // value files
            uint32_t currentRecords;         // record files
        };
        bool limitedCreditEnabled = false;
    };

    struct KeySettings1 {
        bool allowChangeMasterKey = false;
        bool freeDirectoryList = false;
        bool freeCreateDelete = false;
        bool configurationChangeable = false;
        uint8_t changeKeyAccessRights = 0; // key number allowed to change keys
    };

    // Cipher of an application's keys (the two high bits of key settings 2).
    enum class KeyType : uint8_t { DES = 0x00, TDES3K = 0x40, AES = 0x80 };

    struct KeySettings2 {
        unsigned numberOfKeys = 0; // low four bits sent
        KeyType keyType = KeyType::DES;
    };

    struct Version {
        struct Info {
            uint8_t vendorID = 0;
            uint8_t type = 0;
            uint8_t subType = 0;
            uint8_t majorVersion = 0;
            uint8_t minorVersion = 0;
            uint8_t storageSize = 0;
            uint8_t protocol = 0;
        };
        Info hardware;
        Info software;
        Bytes uid;              // 7 bytes
        Bytes batch;            // 5 bytes
        uint8_t productionWeek = 0; // BCD
        uint8_t productionYear = 0; // BCD, last two digits

        std::string toString() const;
    };

    // The factory key that authenticate(keyNo, samKeyNo) falls back to
    // without a SAM, unless setDefaultKey changes it.
    static const Bytes FactoryKey;

    DESFire(std::shared_ptr<ISO14443> iso14443, const Bytes& uid, const Bytes& ats);
    ~DESFire() override;

    // Through the SAM (0x0A, key in the SAM diversified with the UID). Without
    // a SAM only card key 0 can authenticate, with the default key.
    virtual Error authenticate(uint8_t cardKeyNo, uint8_t samKeyNo);
    // ISO authentication (0x1A) with a 2-key (16 bytes) or 3-key (24 bytes)
    // 3DES key; a key of another length is InvalidArgument, unsent.
    virtual Error authenticate(uint8_t cardKeyNo, const Bytes& key);
    virtual Error getFileSettings(uint8_t fileNo, FileSettings& settings);
    virtual Error setFileSettings(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights);
    virtual Error createDataFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size);
    virtual Error createBackupFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size);
    virtual Error createValueFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t lowerLimit,
                                  uint32_t upperLimit, uint32_t value, bool limitedCredit, bool freeGetValue);
    virtual Error createLinearRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                         uint32_t recordSize, uint32_t maxRecords);
    virtual Error createCyclicRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                         uint32_t recordSize, uint32_t maxRecords);
    virtual Error deleteFile(uint8_t fileNo);
    // Appends to data (not cleared first).
    virtual Error readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data);
    virtual Error writeData(uint8_t fileNo, uint32_t offset, const Bytes& data);
    virtual Error getValue(uint8_t fileNo, uint32_t& value);
    virtual Error credit(uint8_t fileNo, uint32_t amount);
    virtual Error debit(uint8_t fileNo, uint32_t amount);
    virtual Error limitedCredit(uint8_t fileNo, uint32_t amount);
    virtual Error writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data);
    // offset and count in records; plainLength is what the SAM deciphers to.
    virtual Error readRecords(uint8_t fileNo, uint32_t offset, uint32_t count, uint32_t plainLength, Bytes& data);
    virtual Error clearRecordFile(uint8_t fileNo);
    virtual Error commitTransaction();
    virtual Error abortTransaction();

    Error selectApplication(uint32_t aid);
    // Appends to ids (not cleared first).
    Error getApplicationIDs(std::vector<uint32_t>& ids);
    Error createApplication(uint32_t aid, const KeySettings1& ks1, const KeySettings2& ks2);
    Error format();

    Error authenticate_SAM(uint8_t cardKeyNo, uint8_t samKeyNo);
    Error decipherData(Bytes& data, uint32_t plainLength);

    void assignSAM(std::shared_ptr<MifareSAM> sam) { m_sam = std::move(sam); }
    std::shared_ptr<MifareSAM> sam() const { return m_sam; }
    void setSamError(int code) { m_samError = code; }
    int samError() const { return m_samError; }
    const Bytes& sessionKey() const { return m_sessionKey; }

    // Key used without a SAM (factory key by default).
    void setDefaultKey(const Bytes& key) { m_defaultKey = key; }
    const Bytes& defaultKey() const { return m_defaultKey; }
    // Source of the authentication challenges (NFC::Crypto::random by default).
    void setRandomSource(RandomSource source) { m_random = std::move(source); }

    std::string errorstr(Error code) const;

    // --- Orsine's build ---------------------------------------------------
    static std::shared_ptr<DESFire> make(std::shared_ptr<ISO14443> iso14443, const Bytes& uid, const Bytes& ats);
    Error freeMem(uint32_t& size);
    Error getKeySettings(KeySettings1& settings1, KeySettings2& settings2);
    Error deleteApplication(uint32_t aid);
    Error getCardUID(Bytes& uid);
    Error getFileIDs(Bytes& ids);
    // 0 with every field filled; a status 00 before the last frame is no
    // version (InvalidResponseSize).
    Error getVersion(Version& version);
    // Sends the key bytes as given (the caller builds the cryptogram).
    Error changeKey(uint8_t keyNo, const Bytes& key);
    // Through the assigned SAM; SAMError with the SAM's status (or
    // MifareSAM::NoSAM when none is assigned) kept as samError().
    Error encipherData(Bytes& data, int offset);
    Error generateMAC(const Bytes& data, Bytes& mac);
    Error verifyMAC(const Bytes& data);

    static Error checkResponse(const Bytes& response, size_t minLength);
    static Bytes generateSessionKey(const Bytes& rndA, const Bytes& rndB);

protected:
    // One frame out, the card's answer back; Timeout when the exchange fails.
    Error transceive(const Bytes& frame, Bytes& answer);
    // A frame of one answer whose status is the result.
    Error simpleCommand(const Bytes& frame);
    // Sends `frames` in turn while the card answers 0xAF; the last status.
    Error sendChained(const std::vector<Bytes>& frames, Bytes& lastAnswer);
    // Takes the data of one answer frame; false rejects it.
    using FrameSink = std::function<bool(const Bytes& part)>;
    // Sends `frame`, then 0xAF while the card answers 0xAF; the data of each
    // answer (status 0x00 or 0xAF) go to the sink.
    Error readChained(const Bytes& frame, const FrameSink& sink);
    // The same, appending every part to data.
    Error readChained(const Bytes& frame, Bytes& data);
    Bytes random(size_t n) const { return m_random(n); }
    static void logSecret(const char* label, const Bytes& bytes);
    static void logBytes(const char* label, const Bytes& bytes);

private:
    Error createRecordFile(uint8_t code, uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                           uint32_t recordSize, uint32_t maxRecords);
    Error createFile(uint8_t code, uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                     const Bytes& parameters);
    Error valueCommand(uint8_t code, uint8_t fileNo, uint32_t amount);
    Error chainedRead(uint8_t code, uint8_t fileNo, uint32_t offset, uint32_t count, uint32_t plainLength,
                      Bytes& data);
    Error chunkedWrite(uint8_t code, uint8_t fileNo, uint32_t offset, const Bytes& data);
    Error samFailure(int code);

    std::shared_ptr<MifareSAM> m_sam;
    int m_samError = 0;
    Bytes m_sessionKey;
    Bytes m_defaultKey;
    RandomSource m_random;
};

} // namespace NFC

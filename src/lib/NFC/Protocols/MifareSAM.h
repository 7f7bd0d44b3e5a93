#pragma once
// Client of an NXP MIFARE SAM AV2 in one contact slot of the reader.
//
// Every command is an ISO 7816-4 APDU with class 0x80 | logical channel,
// sent through the slot's ISO7816 layer. Operations return an ErrorCode:
// 0 on success, the SAM's status word as it came, or one of the client's own
// codes (TransmitFailed, WrongResponseSize, RndAMismatch, InvalidArgument),
// which no SAM sends. Outputs are
// written only on success, except that encipherData and decipherData append
// frame by frame and keep what earlier frames appended.
//
// The order and signatures of the virtual operations are part of the
// interface: a remote-SAM adapter derives from this class and overrides them.
// Not thread-safe: one object is used by one thread at a time.
#include "Common/NFCSam.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NFC {

class MifareSAM : public SAM {
public:
    using Bytes = std::vector<uint8_t>;
    using ErrorCode = int;

    // The client's own codes; every other non-zero code is a status word.
    enum : ErrorCode {
        Success = 0,
        TransmitFailed = 0xFF01,    // the slot exchange itself failed
        WrongResponseSize = 0xFF02, // the SAM's answer has the wrong size
        ICCNotPresent = 0xFF03,
        PowerFailed = 0xFF04,
        PPSFailed = 0xFF05,
        CommSettingsFailed = 0xFF06,
        UnexpectedATR = 0xFF07,
        RndAMismatch = 0xFF08, // host authentication: RndA not returned
        InvalidArgument = 0xFF09, // refused before anything was sent
        NoSAM = 0xFF0A,           // a card operation needed a SAM and none was assigned
    };

    struct KeyEntry {
        uint8_t va = 0;
        uint8_t vb = 0;
        uint8_t vc = 0;
        uint32_t DF_AID = 0; // 24 bits used
        uint8_t DF_KeyNo = 0;
        uint8_t keyNoCEK = 0;
        uint8_t keyVCEK = 0;
        uint8_t refNoKUC = 0;
        uint16_t SET = 0;
        uint8_t extSET = 0; // 0 when the SAM does not send it
    };

    struct KUCEntry {
        uint32_t limit = 0;
        uint8_t keyNoCKUC = 0;
        uint8_t keyVCKUC = 0;
        uint32_t curVal = 0;
    };

    struct Version {
        struct Info {
            uint8_t vendorID = 0;
            uint8_t type = 0;
            uint8_t subType = 0;
            uint8_t majorVersion = 0;
            uint8_t minorVersion = 0;
            uint8_t storageSize = 0;
            uint8_t protocolType = 0;
        };
        Info hardware;
        Info software;
        Bytes uid;                           // 7 bytes
        Bytes batch;                         // 5 bytes
        std::array<uint8_t, 4> production{}; // day, month, year after 2000, one more byte
        uint8_t mode = 0;
    };

    // The complete answer to reset of a MIFARE SAM AV2.
    static const Bytes ExpectedATR;

    MifareSAM(std::shared_ptr<ISO7816> iso7816, const Bytes& atr);
    ~MifareSAM() override;

    // One GetVersion: true when the SAM answers.
    bool check() override;
    // PPS to T=1 with the ATR's TA1, then the slot's T=1 settings.
    bool setDefaultPPS() override;

    virtual bool unlocked() const;
    virtual ErrorCode getKeyEntry(int entryNo, KeyEntry& entry);
    virtual ErrorCode getKUCEntry(int counterNo, KUCEntry& entry);
    virtual ErrorCode getVersion(Version& version);
    virtual ErrorCode getRandom(int& value);
    // Host authentication with a 16-byte (AES-128) or 24-byte (AES-192)
    // host key; a key of another length is InvalidArgument, unsent.
    virtual ErrorCode lockUnlock(const Bytes& key, uint8_t keyNo, uint8_t keyVer);
    virtual ErrorCode authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer);

    // Card-facing operations.
    virtual ErrorCode activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput);
    virtual ErrorCode loadInitVector(const Bytes& iv);
    virtual ErrorCode killAuthentication();
    virtual ErrorCode authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& encRndB,
                                            const Bytes& divInput, Bytes& out);
    virtual ErrorCode authenticatePICCPart2(const Bytes& answer);
    virtual ErrorCode generateMAC(const Bytes& data, Bytes& mac, uint8_t macLength);
    // data: the message followed by the MAC to verify.
    virtual ErrorCode verifyMAC(const Bytes& data, uint8_t macLength);
    virtual ErrorCode decipherData(const Bytes& cipher, Bytes& plain, unsigned int plainLength);
    virtual ErrorCode encipherData(const Bytes& plain, Bytes& cipher, int offset);
    virtual ErrorCode decipherOfflineData(const Bytes& cipher, Bytes& plain);
    virtual ErrorCode encipherOfflineData(const Bytes& plain, Bytes& cipher);
    virtual ErrorCode changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey, uint8_t keyNumCur,
                                    uint8_t keyVerCur, uint8_t keyNumNew, uint8_t keyVerNew, const Bytes& divInput,
                                    Bytes& cryptogram);
    // Writes limit (4 bytes, least significant first), keyNoCKUC and
    // keyVCKUC, the layout getKUCEntry reads.
    virtual ErrorCode changeKUCEntry(int counterNo, const KUCEntry& entry);
    virtual ErrorCode changeKUCEntry(int counterNo, const Bytes& body);

    // decipherOfflineData without its unpadding, for authentication steps,
    // whose random plain text may well end in 0x80 00... Built on the virtual
    // operation, so it works for every SAM this class stands for.
    ErrorCode decipherOfflineDataRaw(const Bytes& cipher, Bytes& plain);

    // Second pass of the host authentications: MAC and Rnd1 in, the SAM's
    // answer out.
    ErrorCode lockUnlockPart2(const Bytes& data, Bytes& out);
    ErrorCode authenticateHostPart2(const Bytes& data, Bytes& out);

    // The 8-byte host MAC: message zero-extended to one block, AES-CMAC,
    // bytes at odd positions.
    static Bytes MACt(const Bytes& message, const Bytes& key);
    // Host session key Kxe (16 bytes for a 16-byte key, else 24).
    static Bytes generateSessionKey(const Bytes& key, const Bytes& rnd1, const Bytes& rnd2);
    // E(Kxe, RndA || RndB rotated left by 2).
    static Bytes calculateEncHost(const Bytes& key, const Bytes& encRndB, const Bytes& rndA);
    // The RndA the SAM returned: its answer deciphered, rotated right by 2.
    static Bytes calculateRndA(const Bytes& key, const Bytes& answer);
    // "(xxxx) text" for a code.
    static std::string errorToStr(ErrorCode code);

    // --- Orsine's build ---------------------------------------------------
    static std::shared_ptr<MifareSAM> make(std::shared_ptr<ISO7816> iso7816, const Bytes& atr);
    // One APDU each (the data at most 255 bytes, never chained): the MAC of
    // the data; the check of data that ends in its MAC. 0 for 90 00, else
    // the status word, TransmitFailed when the exchange fails.
    ErrorCode generateMAC(const Bytes& data, Bytes& mac);
    ErrorCode verifyMAC(const Bytes& data);
    // 0x80 and zeros up to the next multiple of blockSize / removed again
    // (data without such a tail, or where it would be all of it, unchanged).
    static Bytes pad(const Bytes& data, size_t blockSize);
    static Bytes unpad(const Bytes& data, size_t blockSize);
    static Bytes XOR(const uint8_t* a, const uint8_t* b, size_t count);
    // In place, by count bytes (at most the data's length).
    static void rotateLeft(Bytes& data, size_t count);
    static void rotateRight(Bytes& data, size_t count);

private:
    struct Apdu {
        uint8_t ins = 0;
        uint8_t p1 = 0;
        uint8_t p2 = 0;
        bool hasLe = false;
        uint8_t le = 0; // with hasLe; 0 asks for all available bytes
    };
    // One frame of a chained command: its data and header.
    struct Frame {
        Bytes data;
        Apdu apdu;
    };
    using FrameAnswer = std::function<void(Bytes&)>;

    // One APDU; 0 when the status word is `expected`, else the status word
    // (or TransmitFailed).
    ErrorCode command(const Apdu& apdu, const Bytes* data, Bytes* response, int expected = 0x9000);
    // Frames in order; 0x9000 and 0x90AF continue, each answer goes to onAnswer.
    ErrorCode chain(const std::vector<Frame>& frames, const FrameAnswer& onAnswer);
    ErrorCode hostAuthentication(uint8_t ins, const Bytes& key, const Bytes& firstData);
    ErrorCode hostPart2(uint8_t ins, const Bytes& data, Bytes& out);
    ErrorCode macCommand(uint8_t ins, const Bytes& data, uint8_t macLength, bool wantMac, Bytes* mac);

    bool m_unlocked = false;
};

} // namespace NFC

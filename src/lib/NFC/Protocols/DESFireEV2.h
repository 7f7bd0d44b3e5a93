#pragma once
// Client of MIFARE DESFire EV2 cards: AuthenticateEV2First (AES key held by
// the host or diversified key held in a MIFARE SAM) and EV2 secure messaging
// in MAC mode. After authentication every file read, write, record and
// transaction command carries an 8-byte MAC over the command counter and the
// transaction identifier, and every answer's MAC is verified (NXP AN12196).
// Value and file-management operations are inherited and run plain.
#include "Protocols/DESFire.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace NFC {

class DESFireEV2 : public DESFire {
public:
    // Session vector prefixes of the MAC and encryption session keys.
    static const Bytes SV1Prefix; // encryption: A5 5A 00 01 00 80
    static const Bytes SV2Prefix; // MAC: 5A A5 00 01 00 80

    DESFireEV2(std::shared_ptr<ISO14443> iso14443, const Bytes& uid, const Bytes& ats);
    ~DESFireEV2() override;

    // AES-128 key known to the host.
    Error authenticateEV2First(uint8_t keyNo, const Bytes& key);
    // Card key diversified with the UID inside the SAM (offline key samKeyNo).
    Error authenticateEV2First(uint8_t cardKeyNo, uint8_t samKeyNo, std::shared_ptr<MifareSAM> sam);
    // 71 keyNo 00: E(RndB) into inOut on status 0xAF.
    Error authenticateEV2FirstPart1(uint8_t keyNo, Bytes& inOut);
    // AF cryptogram: the card's 32-byte answer into out on status 0x00.
    Error authenticateEV2FirstPart2(const Bytes& data, Bytes& out);

    // Session keys from RndA and RndB: CMAC of the session vector under `key`.
    static Bytes sessionKeyMac(const Bytes& key, const Bytes& rndA, const Bytes& rndB);
    static Bytes sessionKeyEnc(const Bytes& key, const Bytes& rndA, const Bytes& rndB);
    // The same with the key in the assigned SAM (its active offline key), or
    // without a SAM with the default key; empty when the SAM fails (its code
    // is then the last SAM error).
    Bytes generateSessionKeyMac(const Bytes& rndA, const Bytes& rndB);
    Bytes generateSessionKeyEnc(const Bytes& rndA, const Bytes& rndB);

    Bytes generateRequestMAC(uint8_t command, uint8_t fileNo, uint32_t offset, uint32_t length, const Bytes& data);
    Bytes generateRequestMAC(uint8_t command, uint8_t fileNo);
    Bytes generateRequestMAC(uint8_t command);
    Bytes generateResponseMAC(uint8_t status, const Bytes& data);

    Bytes encodeRequest(FileCommSet mode, uint8_t command, uint8_t fileNo, uint32_t offset, uint32_t length,
                        const Bytes& data);
    Error decodeResponse(FileCommSet mode, const Bytes& answer, Bytes& out);
    Error decodeResponse(FileCommSet mode, const Bytes& answer);

    Error readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data) override;
    Error writeData(uint8_t fileNo, uint32_t offset, const Bytes& data) override;
    Error writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data) override;
    Error readRecords(uint8_t fileNo, uint32_t offset, uint32_t count, uint32_t recordSize, Bytes& data) override;
    Error clearRecordFile(uint8_t fileNo) override;
    Error commitTransaction() override;
    Error abortTransaction() override;

    // The card's GetVersion data; fields filled up to the first failing step.
    static Version version(const std::shared_ptr<ISO14443>& iso14443);

    bool authenticated() const { return m_authenticated; }
    uint16_t commandCounter() const { return m_counter; }
    const Bytes& transactionIdentifier() const { return m_ti; }
    const Bytes& macSessionKey() const { return m_macKey; }
    const Bytes& encSessionKey() const { return m_encKey; }

private:
    // Steps shared by both forms: RndB in, cryptogram out, the card's answer
    // deciphered; the cipher steps come from the caller.
    struct Ciphers {
        std::function<Error(const Bytes&, Bytes&)> decipher;
        std::function<Error(const Bytes&, Bytes&)> encipher;
        std::function<Bytes(const Bytes&, const Bytes&, bool mac)> sessionKey;
    };
    Error firstAuthentication(uint8_t keyNo, const Ciphers& ciphers);
    Error readChainedMACed(uint8_t command, uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data);
    Error writeChainedMACed(uint8_t command, uint8_t fileNo, uint32_t offset, const Bytes& data);
    Error singleMACed(const Bytes& command, const Bytes& requestMac);
    Bytes macInput(uint8_t command) const;
    Bytes mac(const Bytes& input) const;
    Bytes samSessionKey(const Bytes& sv);
    static Bytes sessionVector(const Bytes& prefix, const Bytes& rndA, const Bytes& rndB);

    Bytes m_macKey;
    Bytes m_encKey;
    Bytes m_ti;
    uint16_t m_counter = 0;
    bool m_authenticated = false;
};

} // namespace NFC

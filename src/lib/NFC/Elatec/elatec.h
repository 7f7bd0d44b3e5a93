#pragma once
// The Elatec TWN reader functions the system uses, one simple-protocol call
// each. Every operation returns true only when the reader answered with
// result 0 and a reply of the expected shape; outputs are written only then,
// except where an operation says it clears its output first.
#include "Elatec/prs.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Elatec {
public:
    using Bytes = std::vector<uint8_t>;

    // The reader's USB type code; 0 means a serial connection.
    enum USBType_t : int {
        Serial = 0,
    };

    // Function codes: API group in the high byte, function in the low byte.
    enum Function : uint16_t {
        Reset = 0x0001,
        GetVersionString = 0x0004,
        GetUSBType = 0x0005,
        GetDeviceUID = 0x0008,
        Beep = 0x0407,
        InitLED = 0x0410,
        TurnOffLED = 0x0412,
        ToggleLED = 0x0413,
        SearchTag = 0x0500,
        SetRFOff = 0x0501,
        SetTagTypes = 0x0502,
        IccPowerOn = 0x1001,
        IccPowerOff = 0x1002,
        SetCommSettings = 0x1003,
        Transceive7816 = 0x1004,
        ExchangeAPDU = 0x1005,
        ExchangeTPDU = 0x1006,
        GetATS = 0x1200,
        GetATQB = 0x1201,
        CheckPresence = 0x1202,
        TDX4 = 0x1203,
        GetATQA = 0x1204,
        GetSAK = 0x1205,
        TDX3 = 0x1207,
    };

    // Opens the port and detects the reader's framing.
    explicit Elatec(const std::string& port);
    ~Elatec();
    Elatec(const Elatec&) = delete;
    Elatec& operator=(const Elatec&) = delete;

    PRS::Mode mode() const { return m_prs->mode(); }

    bool reset();
    bool getVersionString(std::string& text);
    bool getUSBType(USBType_t& type);
    bool getDeviceUID(Bytes& uid);
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onMs, uint16_t offMs);
    // Reader LED bits 1, 2 and 4.
    bool initLED(uint8_t mask);
    bool turnOffLED(uint8_t mask);
    bool toogleLED(uint8_t mask);
    bool setRFOff();
    bool setTagTypes(uint32_t lowFrequency, uint32_t highFrequency);
    // `type` is the reader's own tag type; it is set as soon as a tag is
    // reported, even when the UID then proves short.
    bool searchTag(Bytes& uid, uint8_t& type);

    bool ISO14443A_getATS(Bytes& ats);
    bool ISO14443B_getATQB(Bytes& atqb);
    // Two bytes, low byte first.
    bool ISO14443A_getATQA(Bytes& atqa);
    bool ISO14443A_getSAK(Bytes& sak);
    bool ISO14443_4_checkPresence();
    // The output (when given) is cleared before the call.
    bool ISO14443_3_TDX(const Bytes& send, Bytes* received);
    bool ISO14443_4_TDX(const Bytes& send, Bytes* received);

    // a and b are the two status bytes after the ATR.
    bool ISO7816_IccPowerOn(int slot, Bytes& atr, int& a, int& b);
    bool ISO7816_IccPowerOff(int slot, Bytes* reply);
    bool ISO7816_setCommSettings(int slot, const Bytes& settings);
    // The output is cleared before the call.
    bool ISO7816_transceive(int slot, const Bytes& send, Bytes& received);
    // header: the driver's header bytes; sw: SW1 << 8 | SW2.
    bool ISO7816_exchangeAPDU(int slot, const Bytes& header, const Bytes* data, Bytes* response, int& sw);
    bool ISO7816_exchangeTPDU(int slot, const Bytes& header, const Bytes* data, Bytes* response, int& sw);

    // --- Orsine's build: further reader calls ------------------------------
    // Each returns true as its row of the reader's interface says (the call
    // went through, and for most also a non-zero result byte in the reply);
    // outputs are written only then. Numbers travel low byte first.
    bool DiagLEDOn();
    bool DiagLEDOff();
    bool DiagLEDToggle();
    bool DiagLEDIsOn(uint8_t& state);
    bool turnOnLED(uint8_t mask);
    // Same function code as turnOffLED, with the two times added.
    bool blinkLED(uint8_t mask, uint16_t onMs, uint16_t offMs);
    bool getDeviceType(uint8_t& type);
    bool sleep(uint32_t ms);
    bool setParameters(const Bytes& parameters);
    bool getLastError(Bytes& error);
    bool rng(uint8_t& byte);
    bool GPIOConfigureOutputs(uint8_t bits, uint8_t pull, uint8_t outputType);
    bool GPIOConfigureInputs(uint8_t bits, uint8_t pull);
    bool GPIOSetBits(uint8_t bits);
    bool GPIOClearBits(uint8_t bits);
    bool GPIOToggleBits(uint8_t bits);
    bool GPIOBlinkBits(uint8_t bits, uint16_t onMs, uint16_t offMs);
    bool GPIOTestBit(uint8_t bit, uint8_t& state);
    bool getTagTypes(uint32_t& lowFrequency, uint32_t& highFrequency);
    bool getSupportedTagTypes(uint32_t& lowFrequency, uint32_t& highFrequency);
    bool MifareClassic_login(const Bytes& key, uint8_t keyType, uint8_t block);
    bool MifareClassic_readDataBlock(uint8_t block, Bytes& data);
    bool MifareClassic_writeDataBlock(uint8_t block, const Bytes& data);
    bool MifareClassic_readValueBlock(uint8_t block, int32_t& value);
    bool MifareClassic_writeValueBlock(uint8_t block, int32_t value);
    bool MifareClassic_incrementValueBlock(uint8_t block, uint32_t amount);
    bool MifareClassic_decrementValueBlock(uint8_t block, uint32_t amount);
    bool MifareClassic_copyValueBlock(uint8_t from, uint8_t to);
    bool MifareUltralight_readPage(uint8_t page, Bytes& data);
    bool MifareUltralight_writePage(uint8_t page, const Bytes& data);
    bool MifareUltralightC_authenticate(const Bytes& key);
    bool MifareUltralightC_authenticateSAM(uint8_t slot, uint8_t keyNumber, const Bytes& data);
    bool MifareUltralightC_writeKeyFromSAM(uint8_t slot, uint8_t keyNumber, const Bytes& data);
    bool MifareUltralightEV1_fastRead(uint8_t firstPage, uint8_t lastPage, Bytes& data);
    bool MifareUltralightEV1_incrCounter(uint8_t counter, uint32_t amount);
    bool MifareUltralightEV1_readCounter(uint8_t counter, uint32_t& value);
    bool MifareUltralightEV1_readSignature(Bytes& signature);
    bool MifareUltralightEV1_getVersion(Bytes& version);
    bool MifareUltralightEV1_pwdAuth(const Bytes& password, const Bytes& acknowledgement);
    bool MifareUltralightEV1_checkTearingEvent(uint8_t counter, uint8_t& flag);
    bool Crypto_init(uint8_t mode, const Bytes& key);
    // The data is replaced by the enciphered (deciphered) bytes on success.
    bool Crypto_encrypt(Bytes& data);
    bool Crypto_decrypt(Bytes& data);
    bool Crypto_resetInitVector();
    bool ISO7816_getSlotStatus(int slot, Bytes& status);

private:
    // Orsine's calls: the reply when the transfer went through.
    bool transfer(uint16_t function, const Bytes& parameters, Bytes& reply);
    bool transfer(uint16_t function, const Bytes& parameters);
    // The reader's cipher: data replaced by the reply after its first byte.
    bool cipherCall(uint16_t function, Bytes& data);
    // The first reply byte, when there is one.
    bool firstByte(uint16_t function, const Bytes& parameters, uint8_t& out);
    // The data after the result byte when the reply holds more than
    // `minimum` bytes and its result byte is not 0.
    bool resultCall(uint16_t function, const Bytes& parameters, Bytes& data, size_t minimum = 0);

    // The reply after the result byte when the result is 0.
    bool call(Function function, const Bytes& parameters, Bytes& reply);
    bool callNoReply(Function function, const Bytes& parameters);
    bool exchange7816(Function function, int slot, const Bytes& header, const Bytes* data,
                      uint16_t maxResponse, Bytes* response, int& sw);

    std::unique_ptr<PRS> m_prs;
};

#pragma once
// The reader-library facade: the object through which the operation server
// drives the layered reader library. It holds every layer block inline,
// wires them at start-up for the RC663 or the AS3911B, and offers
// card-level operations that each run a fixed sequence of layer calls and
// boil the library's status down to a facade result (0 to 7).
#include <array>
#include <cstdint>

#include "CDeadline.h"
#include "CRC663Base.h"
#include "Crypto.h"
#include "HwCallbacks.h"
#include "HwRc663.h"
#include "HwSam.h"
#include "Iso14443a.h"
#include "Iso14443b.h"
#include "Iso14443p4.h"
#include "KeyStore.h"
#include "Mifare.h"
#include "MifareClassic.h"
#include "MifarePlus.h"
#include "SamBus.h"
#include "Sri.h"
#include "Ultralight.h"

class CAs3911Protocol;
class CHardware;

namespace nfc {

// Facade results.
enum Result : int {
    RES_FAILED = 0,
    RES_OK = 1,
    RES_NONE = 2,
    RES_TRANSMISSION = 3,
    RES_EXCHANGE = 4,
    RES_CHIP = 5,
    RES_MULTIPLE = 6,
    RES_NOT_SUPPORTED = 7,
};

// Library status → facade result: success 1, a failed chip 5 (with its
// line), anything else 0.
int to_result(uint16_t status);

enum Technology : uint32_t { TECH_A = 0, TECH_A_LAYER4 = 1, TECH_B = 2, TECH_SRI = 3 };

// One card of the multi-card stack.
struct CardRecord {
    uint8_t uid[10];
    uint8_t uidLength;
    uint32_t technology;
    uint8_t sak;
    uint8_t logicalNumber; // CID used for the card; 255 = none
    uint8_t layer4Active;
    uint8_t protocolParams[3]; // FWI, FSDI, FSCI
    uint8_t dataRates[2];      // transmit and receive rate of the type B layer
    uint16_t timeoutUs;
    uint16_t timeoutMs;
    uint8_t blockNumber;
};

class CReaderLib {
public:
    static constexpr uint8_t NO_LOGICAL_NUMBER = 255;

    CReaderLib();
    virtual ~CReaderLib();
    CReaderLib(const CReaderLib&) = delete;
    CReaderLib& operator=(const CReaderLib&) = delete;

    // --- start-up ---------------------------------------------------------
    bool init_for_rc663(CRC663Base* chip, CHardware* hardware);
    bool init_for_as3911(CAs3911Protocol* protocol, CHardware* hardware);
    // The key that host authentication with a generation-1 SAM starts from.
    void set_sam_gen1_host_key(const std::array<uint8_t, 8>& key) { m_samGen1HostKey = key; }

    // --- field ------------------------------------------------------------
    int field_on();
    int field_off();
    int field_reset();
    void crypto1_off();
    // A card left activated by an earlier operation answers no wake-up (at
    // ISO 14443-4 it waits for blocks, a type B or ST card stays selected):
    // resets the field when one may be, so that a new search finds it again.
    int release_card();

    // --- detection (one probe, no anticollision) ---------------------------
    int detect_type_a(uint8_t* atqa);
    int detect_type_b(uint8_t* atqb, uint8_t* atqbLength);
    int detect_sri(uint8_t* chipId);
    int detect_current();
    int halt_a();
    int halt_current();
    Technology technology() const { return m_technology; }

    // --- activation -------------------------------------------------------
    int activate_type_a(uint8_t* uid, uint8_t* uidLength, uint8_t* sak, bool singleCard);
    int activate_type_b(uint8_t* pupi, bool singleCard, uint8_t logicalNumber, const uint8_t* wantedPupi);
    int activate_sri(uint8_t* chipId, uint8_t* idLength);
    int activate_layer4(uint8_t* ats, uint8_t* atsLength, int logicalNumber);
    int rats_type_a(uint8_t* ats, uint8_t* atsLength);
    int attrib_type_b(uint8_t* atqb, uint8_t* atqbLength, uint8_t* mbli);

    // --- composite operations ---------------------------------------------
    int poll_cards(int* resultA, int* resultB, int* resultSri, uint32_t timeoutMs, uint32_t duty);
    int select_card(int resultA, int resultB, int resultSri, uint8_t* uid, uint8_t* uidLength, uint8_t* sak,
                    uint8_t* pupi);
    int wait_removal(uint32_t timeoutMs);
    int detect_all_cards(CardRecord* records, uint32_t capacity, uint32_t* count);
    int activate_stacked_card(CardRecord* record, bool layer4, uint8_t* ats, uint8_t* atsLength);
    int deactivate_stacked_card(CardRecord* record);

    // --- exchanges --------------------------------------------------------
    int transparent_exchange(const uint8_t* frame, uint16_t length, uint8_t bitCount, bool txCrc, uint8_t** answer,
                             uint16_t* answerLength, uint32_t* answerBits, bool rxCrc, bool parity,
                             uint32_t timeoutMs);
    int exchange_layer4(const uint8_t* frame, uint16_t length, uint8_t** answer, uint16_t* answerLength);

    // --- chip, keys, SAM --------------------------------------------------
    int low_power_card_detection(uint32_t timeMs);
    int store_key(uint16_t keyNumber, const uint8_t* key);
    // Register and value pairs, at most 32.
    using RegisterPair = RegisterTable;
    int set_type_a_registers(const RegisterPair* pairs, uint32_t count);
    int set_type_b_registers(const RegisterPair* pairs, uint32_t count);
    int select_sam_slot(uint8_t slot);
    // The SAM logical channel (0 to 3) of the following SAM commands.
    int set_sam_logical_channel(uint8_t channel);
    uint8_t sam_logical_channel() const { return m_samHw.channel; }
    int host_auth_on_clear_key(uint8_t slot, uint8_t keyNumber, const uint8_t* key);
    int host_auth_aes(const uint8_t* key);

    // --- card families (second half of the facade) --------------------------
    int classic_auth(uint8_t block, uint8_t keyNumber, uint8_t keyVersion, uint8_t keyType, bool diversify);
    int classic_auth_eeprom(uint8_t block, uint16_t keyNumber, uint8_t keyType);
    int classic_auth_clear_key(uint8_t block, const uint8_t* key, uint8_t keyType);
    int classic_read_value(uint8_t block, uint8_t* data, bool asValue);
    int classic_write_value(uint8_t block, const uint8_t* data, bool asValue);
    int classic_increment(uint8_t block, uint8_t destination, const uint8_t* value, bool transfer);
    int classic_decrement(uint8_t block, uint8_t destination, const uint8_t* value, bool transfer);
    int classic_restore(uint8_t block, uint8_t destination, bool transfer);
    int classic_transfer(uint8_t block);
    // Plus: every operation after an authentication runs on the instance
    // it used; personalisation always goes through the SAM instance.
    enum PlusInstance { PLUS_SAM, PLUS_SOFTWARE };
    int plus_write_perso(uint16_t block, const uint8_t* data);
    int plus_commit_perso();
    int plus_authenticate(PlusInstance instance, uint16_t block, uint16_t keyNumber, uint16_t keyVersion,
                          uint8_t level);
    int plus_auth(uint16_t block, uint16_t keyNumber, uint8_t level, uint16_t keyVersion);
    int plus_auth_key(uint16_t block, const uint8_t* key, uint8_t level);
    int plus_write_value(uint16_t block, const uint8_t* value);
    int plus_read_value(uint16_t block, uint8_t* value);
    int plus_increment(uint16_t block, uint16_t destination, const uint8_t* value, bool transfer);
    int plus_decrement(uint16_t block, uint16_t destination, const uint8_t* value, bool transfer);
    int plus_restore(uint16_t block);
    int plus_transfer(uint16_t block);
    int plus_read(uint16_t block, uint8_t blocks, uint8_t* data);
    int plus_write_data(uint16_t block, uint8_t blocks, const uint8_t* data);
    int check_proximity_auth(uint8_t steps);
    PlusInstance current_plus_instance() const { return m_currentPlus == &m_plusSoftware ? PLUS_SOFTWARE : PLUS_SAM; }
    int ultralight_write(uint8_t page, const uint8_t* data);
    int ultralight_read(uint8_t page, uint8_t* data);
    int ultralight_c_auth(uint16_t keyNumber, uint16_t keyVersion);
    int ultralightCAuthKey(const uint8_t* key);
    int sri_read(uint8_t block, uint8_t* data);
    int sri_write(uint8_t block, const uint8_t* data);

    // The current card.
    const uint8_t* uid() const { return m_uid; }
    uint8_t uid_length() const { return m_uidLength; }

    // For the server's diagnostics and the tests.
    void* contactless_layer() const { return m_activeHw; }
    HwRc663* rc663_layer() { return &m_rc663Hw; }
    HwCallbacks* callback_layer() { return &m_callbackHw; }
    KeyStoreSw* software_key_store() { return &m_swKeyStore; }
    RandomSource* random_source() { return &m_random; }
    SamBus* sam_bus() { return &m_samBus; }
    HwSam* sam_layer() { return &m_samHw; }
    HwSam* host_auth_layer() { return &m_samHostHw; }
    KeyStoreSam* sam_key_store() { return &m_samKeyStore; }

private:
    // The layer on which the facade sets options and switches the field:
    // the SAM hardware layer, which forwards to the contactless one.
    void* fieldLayer() { return &m_samHw; }
    bool rc663Active() const { return m_activeHw == &m_rc663Hw; }
    bool initSamBus(CHardware* hardware);
    bool init_layers();
    bool init_sam_services(const uint8_t* seed, uint16_t length);
    bool seedMaterial(uint8_t* material);
    int probeResult(uint16_t status) const;
    int typeSettings(uint8_t cardType, const char* failureLine);
    int exchangeResult(uint16_t status) const;
    int storeClearKey(uint16_t entry, uint16_t keyType, const uint8_t* key);
    int setRegisterTable(RegisterTable* table, const RegisterPair* pairs, uint32_t count);

    CDeadline m_deadline;

    SamBus m_samBus{};
    HwSam m_samHw{};
    HwRc663 m_rc663Hw{};
    HwCallbacks m_callbackHw{};
    KeyStoreEeprom m_eepromKeyStore{};
    KeyStoreSam m_samKeyStore{};
    Iso14443a m_typeA{};
    Iso14443b m_typeB{};
    Iso14443p4a m_iso4a{};
    Iso14443p4 m_iso4{};
    Sri m_sri{};
    Mifare m_mifareSam{};
    Mifare m_mifareDirect{};
    MifareClassic m_classicSam{};
    MifareClassic m_classicSoftware{};
    MifareClassic m_classicEeprom{};
    MifarePlusSam m_plusSam{};
    MifarePlusSw m_plusSoftware{};
    UltralightSam m_ultralightSam{};
    UltralightSw m_ultralightSoftware{};
    Crypto m_crypto[6]{};
    KeyStoreSw m_swKeyStore{};
    KeyEntry m_swEntries[4]{};
    KeyVersionSlot m_swSlots[4]{};
    KeyUsageCounter m_swCounters[4]{};
    RandomSource m_random{};
    HwSam m_samHostHw{};
    uint8_t m_samBuffer[1024]{};
    uint8_t m_rc663Tx[1024]{};
    uint8_t m_rc663Rx[1024]{};

    void* m_activeHw = nullptr;
    CRC663Base* m_chip = nullptr;
    uint8_t m_uid[10]{};
    uint8_t m_uidLength = 0;
    Technology m_technology = TECH_A;
    std::array<uint8_t, 8> m_samGen1HostKey{};
    bool m_diversify = false;
    bool m_cardActivated = false; // since the last field reset or switch-off
    void* m_currentPlus = &m_plusSam;
};

} // namespace nfc

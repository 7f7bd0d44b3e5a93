/*
 * Drives a contactless reader built on an RC663 or an AS3911 and turns the status words of the
 * reader library into RES_ results. Start-up joins library layers by pointers into two routes, one
 * through the SAM and one straight to the chip with software keys. A caller then polls for cards,
 * activates one and works on its blocks. Activation leaves state behind for later calls: Classic
 * authentication needs the stored UID, and a successful Plus authentication decides which Plus
 * instance the following calls use. A field reset clears the activated flag, after which a card
 * has to be activated again.
 */
#include "CReaderLib.h"

#include <cstring>
#include <string>

#include "As3911Binding.h"
#include "CHardware.h"
#include "Log.h"
#include "hal/CRandom.h"

namespace nfc {
namespace {

constexpr uint16_t SEED_FROM_CHIP = 8;
constexpr uint16_t SEED_MATERIAL = 32;
// The methods below share these entries by fixed number: 0 holds the SAM host key, 1 the Plus key,
// 2 the Classic key and 3 the Ultralight C key. A further use needs a larger count here, and the
// arrays handed to keystore_init_sw must have room for it.
constexpr uint16_t SW_KEY_ENTRIES = 4;
constexpr uint8_t RATS_FSDI = 8;
constexpr uint8_t TYPE_B_FSDI = 8;
constexpr const char* NOT_SUPPORTED = "Current chip does not supports this operation.";

// Looks at the code alone, so the same test serves a status from whichever library layer reported
// it.
bool isCode(uint16_t status, uint8_t code) { return rlCode(status) == code; }

} // namespace

// Keeps just three outcomes. A card that stayed silent also ends up as RES_FAILED, so callers that
// want RES_NONE for it must test RL_NO_RESPONSE before coming here.
int to_result(uint16_t status)
{
    if (rlCode(status) == RL_OK)
        return RES_OK;
    if (rlCode(status) == RL_INTERFACE) {
        logError("Communication with CL chip is failed\n");
        return RES_CHIP;
    }
    return RES_FAILED;
}

CReaderLib::CReaderLib() = default;

CReaderLib::~CReaderLib()
{
    // Start-up can stop halfway, so only entries that were given a context are released.
    for (Crypto& crypto : m_crypto)
        if (crypto.context)
            crypto_release(&crypto);
}

// --- start-up ---------------------------------------------------------------

bool CReaderLib::initSamBus(CHardware* hardware)
{
    if (sam_bus_init(&m_samBus, sizeof m_samBus))
        return false;
    // Without hardware the bus simply has no SAM; this alone does not stop start-up.
    m_samBus.sam = hardware ? &hardware->sam() : nullptr;
    return true;
}

bool CReaderLib::init_for_rc663(CRC663Base* chip, CHardware* hardware)
{
    if (!initSamBus(hardware))
        return false;
    m_chip = chip;
    // Has to be set before init_layers, which hands this pointer to the layers as the chip they
    // talk to.
    m_activeHw = &m_rc663Hw;
    m_rc663Hw.device = chip;
    if (hwInitRc663(&m_rc663Hw, sizeof m_rc663Hw, &m_samBus, nullptr, m_rc663Tx, sizeof m_rc663Tx, m_rc663Rx,
                    sizeof m_rc663Rx))
        return false;
    // The EEPROM key store exists on this path only, which is why store_key turns other chips
    // away.
    if (keystore_init_eeprom(&m_eepromKeyStore, sizeof m_eepromKeyStore, &m_rc663Hw))
        return false;
    return init_layers();
}

bool CReaderLib::init_for_as3911(CAs3911Protocol* protocol, CHardware* hardware)
{
    if (!initSamBus(hardware))
        return false;
    m_chip = nullptr;
    // The AS3911 is reached through a table of callbacks that bind fills in; from init_layers on,
    // both chips are handled alike.
    m_activeHw = &m_callbackHw;
    if (as3911::bind(&m_callbackHw, protocol))
        return false;
    return init_layers();
}

bool CReaderLib::init_layers()
{
    // The layers refer to each other in a circle: this key store points at m_samHw, which is
    // initialised further down and in turn receives the key store. That works because only
    // addresses are taken here, so nothing may be used before the whole sequence has finished.
    if (keystore_init_sam(&m_samKeyStore, sizeof m_samKeyStore, &m_samHw))
        return false;
    // Ciphers 0 to 2 take their keys from the SAM key store; init_sam_services sets up 3 to 5 on
    // the software one.
    for (int i = 0; i < 3; ++i)
        if (crypto_init(&m_crypto[i], sizeof m_crypto[i], &m_samKeyStore))
            return false;
    void* hw = m_activeHw;
    // The random source stands where the SAM layer expects one (it is
    // seeded further down; initialisation only stores the pointer).
    if (hwInitSam(&m_samHw, sizeof m_samHw, &m_samBus, hw, &m_samKeyStore, &m_crypto[0], &m_crypto[1], &m_random, 0, 0,
                  m_samBuffer, sizeof m_samBuffer, m_samBuffer, sizeof m_samBuffer))
        return false;
    // The chain stops at the first non-zero status, and each layer comes after the ones it is
    // built on. m_mifareSam sits on fieldLayer() and m_mifareDirect on the chip itself, so the
    // Classic, Plus and Ultralight layers take the SAM route or the direct one depending on which
    // of the two they are given.
    if (iso14443a_init(&m_typeA, sizeof m_typeA, hw) || iso14443b_init(&m_typeB, sizeof m_typeB, hw) ||
        iso14443_4a_init(&m_iso4a, sizeof m_iso4a, hw) || iso14443_4_init(&m_iso4, sizeof m_iso4, hw) ||
        mifare_init(&m_mifareSam, sizeof m_mifareSam, fieldLayer(), &m_iso4) ||
        mifare_init(&m_mifareDirect, sizeof m_mifareDirect, hw, &m_iso4) ||
        mfc_init(&m_classicSam, sizeof m_classicSam, &m_mifareSam, nullptr) ||
        mfc_init(&m_classicSoftware, sizeof m_classicSoftware, &m_mifareDirect, &m_swKeyStore) ||
        mfc_init(&m_classicEeprom, sizeof m_classicEeprom, &m_mifareDirect, nullptr) ||
        sri_init(&m_sri, sizeof m_sri, hw) ||
        mfp_init_sam(&m_plusSam, sizeof m_plusSam, &m_samHw, &m_mifareSam) ||
        mfp_init_sw(&m_plusSoftware, sizeof m_plusSoftware, &m_mifareDirect, &m_swKeyStore, &m_crypto[3], &m_crypto[4],
                    &m_random, nullptr) ||
        ultralight_init_sam(&m_ultralightSam, sizeof m_ultralightSam, &m_samHw, &m_mifareSam) ||
        ultralight_init_sw(&m_ultralightSoftware, sizeof m_ultralightSoftware, &m_mifareDirect, &m_swKeyStore,
                           &m_crypto[3], &m_random))
        return false;
    // Until plus_authenticate succeeds with another instance, Plus calls go to the SAM one.
    m_currentPlus = &m_plusSam;

    uint8_t material[SEED_MATERIAL] = {};
    if (!seedMaterial(material))
        return false;
    const bool seeded = init_sam_services(material, sizeof material);
    // Wiped before the result is looked at, so the failure path leaves no seed on the stack
    // either.
    std::memset(material, 0, sizeof material);
    if (!seeded)
        return false;
    // Start-up ends with Type A settings loaded and the field off. field_off also puts
    // m_cardActivated into its initial state.
    hwApplyProtocolSettings(fieldLayer(), CARD_TYPE_ISO14443A);
    field_off();
    return true;
}

// The random source's seed material: with the RC663, the chip's 8 random
// bytes followed by 24 from the platform (a silent chip must not leave the
// seed predictable); otherwise 32 bytes from the platform. Start-up fails
// when the platform's source fails.
bool CReaderLib::seedMaterial(uint8_t* material)
{
    uint16_t fromChip = 0;
    if (rc663Active()) {
        rc663ReadRandom(&m_rc663Hw, SEED_FROM_CHIP, material);
        fromChip = SEED_FROM_CHIP;
    }
    hal::CRandom random;
    std::string bytes;
    const size_t wanted = size_t(SEED_MATERIAL - fromChip);
    // A short answer counts as a failure too; otherwise the memcpy below would read past the end
    // of the string.
    if (!random.open() || !random.get(&bytes, wanted) || bytes.size() != wanted) {
        logError("Can't get random bytes for the random source\n");
        return false;
    }
    std::memcpy(material + fromChip, bytes.data(), wanted);
    // The string's buffer would otherwise go back to the heap with seed bytes still in it.
    std::fill(bytes.begin(), bytes.end(), '\0');
    return true;
}

bool CReaderLib::init_sam_services(const uint8_t* seed, uint16_t length)
{
    // These ciphers are tied to m_swKeyStore by address before the store itself is initialised
    // below. Numbers 3 and 4 serve the host-authentication layer and the software Plus layer, 3
    // also the software Ultralight layer, and 5 belongs to the random source.
    for (int i = 3; i < 6; ++i)
        if (crypto_init(&m_crypto[i], sizeof m_crypto[i], &m_swKeyStore))
            return false;
    if (random_init(&m_random, sizeof m_random, &m_crypto[5]) || random_seed(&m_random, seed, length))
        return false;
    // Each entry has a single key slot, so clear keys are stored at position 0 and used as version
    // 0.
    if (keystore_init_sw(&m_swKeyStore, sizeof m_swKeyStore, m_swEntries, SW_KEY_ENTRIES, m_swSlots, 1, m_swCounters,
                         SW_KEY_ENTRIES))
        return false;
    // From here on the SAM key store speaks through the host-authentication layer.
    if (keystore_init_sam(&m_samKeyStore, sizeof m_samKeyStore, &m_samHostHw))
        return false;
    // Stacks the host layer on m_samHw, where m_samHw itself was stacked on the chip. Both use
    // m_samBuffer for sending and receiving, so one command overwrites what the previous one left
    // there.
    return hwInitSam(&m_samHostHw, sizeof m_samHostHw, &m_samBus, &m_samHw, &m_swKeyStore, &m_crypto[3], &m_crypto[4],
                     &m_random, 0, 0, m_samBuffer, sizeof m_samBuffer, m_samBuffer, sizeof m_samBuffer) == 0;
}

// --- field -------------------------------------------------------------------

int CReaderLib::field_on()
{
    if (const uint16_t s = hwFieldOn(fieldLayer())) {
        logError("Switching on the field failed. Status = 0x%04x\n", s);
        return to_result(s);
    }
    return RES_OK;
}

int CReaderLib::field_off()
{
    if (const uint16_t s = hwFieldOff(fieldLayer())) {
        logError("Switching off the field failed\n");
        return to_result(s);
    }
    // Reached only when the field really went off; after a failure the flag stays, and
    // release_card will still try a reset.
    m_cardActivated = false;
    return RES_OK;
}

int CReaderLib::field_reset()
{
    if (const uint16_t s = hwFieldReset(fieldLayer())) {
        logError("Reset the field failed\n");
        return to_result(s);
    }
    m_cardActivated = false;
    return RES_OK;
}

int CReaderLib::release_card()
{
    // Costs a field reset only when a card has been activated since the last one.
    return m_cardActivated ? field_reset() : RES_OK;
}

void CReaderLib::crypto1_off()
{
    hwSetConfig(fieldLayer(), CFG_CRYPTO1_OFF, 1);
}

// --- detection -----------------------------------------------------------------

int CReaderLib::typeSettings(uint8_t cardType, const char* failureLine)
{
    // Loads the protocol's settings into the chip. The failure line is used as a format string
    // with the status as its one argument, so it needs exactly one integer conversion.
    if (const uint16_t s = hwApplyProtocolSettings(fieldLayer(), cardType)) {
        logError(failureLine, s);
        return to_result(s);
    }
    return RES_OK;
}

int CReaderLib::probeResult(uint16_t status) const
{
    if (isCode(status, RL_NO_RESPONSE))
        return RES_NONE;
    if (isCode(status, RL_INTERFACE))
        return RES_CHIP;
    return RES_OK; // success, or a card that answered badly: something is there
}

int CReaderLib::detect_type_a(uint8_t* atqa)
{
    if (int r = typeSettings(CARD_TYPE_ISO14443A, "Configure HAL for Type-A failed. Status = 0x%04x\n"); r != RES_OK)
        return r;
    // Layer-4 framing may still be on from an earlier card, and the wake-up exchange belongs to
    // the layer below it.
    if (const uint16_t s = hwSetConfig(fieldLayer(), CFG_LAYER4_FRAME, 0))
        return to_result(s);
    // The wake-up writes a two-byte ATQA in any case; this takes it when the caller passes null.
    uint8_t local[2];
    return probeResult(iso14443a_wakeup(&m_typeA, atqa ? atqa : local));
}

int CReaderLib::detect_type_b(uint8_t* atqb, uint8_t* atqbLength)
{
    if (int r = typeSettings(CARD_TYPE_ISO14443B, "Configure HAL for Type-B failed. Status = 0x%04x\n"); r != RES_OK)
        return r;
    if (const uint16_t s = hwSetConfig(fieldLayer(), CFG_LAYER4_FRAME, 0))
        return to_result(s);
    // Room for the longest ATQB, 13 bytes in the extended form, for callers that only want to know
    // whether a card is there.
    uint8_t local[13], localLength = 0;
    return probeResult(iso14443b_wakeup(&m_typeB, 0, 0, 0, atqb ? atqb : local, atqbLength ? atqbLength : &localLength));
}

int CReaderLib::detect_sri(uint8_t* chipId)
{
    if (int r = typeSettings(CARD_TYPE_ISO14443B, "Configure HAL for Type-B (Sri512) failed. Status = 0x%04x\n");
        r != RES_OK)
        return r;
    if (const uint16_t s = hwSetConfig(fieldLayer(), CFG_LAYER4_FRAME, 0))
        return to_result(s);
    return probeResult(sri_initiate(&m_sri, chipId));
}

int CReaderLib::detect_current()
{
    // All technologies other than the two Type A ones are probed as Type B here.
    if (m_technology == TECH_A || m_technology == TECH_A_LAYER4)
        return detect_type_a(nullptr);
    return detect_type_b(nullptr, nullptr);
}

int CReaderLib::halt_a()
{
    if (const uint16_t s = iso14443a_halt(&m_typeA)) {
        logError("ISO14443-3A HaltA failed\n");
        return to_result(s);
    }
    return RES_OK;
}

int CReaderLib::halt_current()
{
    if (m_technology == TECH_A || m_technology == TECH_A_LAYER4)
        halt_a();
    return RES_FAILED;
}

// --- activation ------------------------------------------------------------------

int CReaderLib::activate_type_a(uint8_t* uid, uint8_t* uidLength, uint8_t* sak, bool singleCard)
{
    if (int r = typeSettings(CARD_TYPE_ISO14443A, "Configure HAL for Type-A cards failed. Status = 0x%04x\n");
        r != RES_OK)
        return r;
    m_typeA.requestMode = singleCard ? 1 : 0;
    uint8_t moreCards = 0;
    const uint16_t s = iso14443a_activate(&m_typeA, nullptr, 0, uid, uidLength, sak, &moreCards);
    // A failed attempt does not erase an earlier activation, so release_card still knows that a
    // card was in use. Only switching the field off or resetting it clears the flag.
    m_cardActivated = m_cardActivated || s == 0;
    if (s == 0 && !moreCards)
        return RES_OK;
    // A single-card attempt that failed or met several cards starts over with a fresh field. A
    // scan must not do this: the reset would wake the cards it has already halted, and they would
    // be found again.
    if (singleCard)
        field_reset();
    if (isCode(s, RL_NO_RESPONSE))
        return RES_NONE;
    if (isCode(s, RL_INTERFACE)) {
        logError("WaitA: Communication with CL chip is failed\n");
        return RES_CHIP;
    }
    if (isCode(s, RL_COLLISION) || moreCards)
        return RES_MULTIPLE;
    return RES_FAILED;
}

int CReaderLib::activate_type_b(uint8_t* pupi, bool singleCard, uint8_t logicalNumber, const uint8_t* wantedPupi)
{
    if (int r = typeSettings(CARD_TYPE_ISO14443B, "Configure HAL for Type-B failed. Status = 0x%04x\n"); r != RES_OK)
        return r;
    uint8_t atqb[13], atqbLength = 0, mbli = 0, moreCards = 0;
    // With a wanted PUPI, activate_stacked_card aims at one recorded card; with null, whichever
    // card answers is taken.
    const uint16_t s = iso14443b_activate(&m_typeB, wantedPupi, wantedPupi ? 4 : 0, singleCard ? 0 : 4, 0, 0,
                                          TYPE_B_FSDI, logicalNumber, 0, 0, atqb, &atqbLength, &mbli, &moreCards);
    m_cardActivated = m_cardActivated || s == 0;
    // As for Type A, a scan keeps its field so that cards already found hold their state.
    if (s && singleCard)
        field_reset();
    if (isCode(s, RL_NO_RESPONSE))
        return RES_NONE;
    if (isCode(s, RL_INTERFACE)) {
        logError("WaitB: Communication with CL chip is failed\n");
        return RES_CHIP;
    }
    if (isCode(s, RL_COLLISION) || moreCards)
        return RES_MULTIPLE; // the PUPI is not copied
    if (s)
        return RES_FAILED;
    if (const uint16_t g = iso14443b_get_serial(&m_typeB, pupi)) {
        logError("WaitB: An error occurs. Status = 0x%04x\n", g);
        return RES_FAILED;
    }
    uint8_t cidSupported = 0, cid = 0, nad = 0, fwi = 0, fsdi = 0, fsci = 0;
    iso14443b_get_protocol_params(&m_typeB, &cidSupported, &cid, &nad, &fwi, &fsdi, &fsci);
    // The protocol parameters go to m_iso4 at once, so exchange_layer4 can follow directly; Type A
    // needs activate_layer4 in between.
    iso14443_4_set_protocol(&m_iso4, 0, logicalNumber, 0, 0, fwi, fsdi, fsci);
    return RES_OK;
}

int CReaderLib::activate_sri(uint8_t* chipId, uint8_t* idLength)
{
    if (int r = typeSettings(CARD_TYPE_ISO14443B, "Configure HAL for Type-B (Sri512) failed. Status = 0x%04x\n");
        r != RES_OK)
        return r;
    // Despite its name, chipId receives the tag's 8-byte UID, so the buffer must hold 8 bytes. The
    // same goes for the pupi argument of select_card, which is passed on to here.
    const uint16_t s = sri_activate(&m_sri, chipId);
    m_cardActivated = m_cardActivated || s == 0;
    if (isCode(s, RL_NO_RESPONSE))
        return RES_NONE;
    if (isCode(s, RL_INTERFACE)) {
        logError("WaitSri: Communication with CL chip is failed\n");
        return RES_CHIP;
    }
    if (s)
        return RES_FAILED;
    if (idLength)
        *idLength = 8;
    return RES_OK;
}

int CReaderLib::activate_layer4(uint8_t* ats, uint8_t* atsLength, int logicalNumber)
{
    // A negative logical number means that no CID is used: RATS then carries 0, and m_iso4 is set
    // up below without one.
    const uint8_t cid = logicalNumber < 0 ? 0 : uint8_t(logicalNumber);
    uint16_t s = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        s = iso14443_4a_rats(&m_iso4a, RATS_FSDI, cid, ats);
        // Only silence is worth another try, three attempts in all. An answer of any other kind,
        // good or bad, ends the loop.
        if (!isCode(s, RL_NO_RESPONSE))
            break;
    }
    if (s) {
        logError("ISO14443-4A Rats failed\n");
        field_reset();
        return to_result(s);
    }
    uint8_t cidEnabled = 0, cardCid = 0, nad = 0, fwi = 0, fsdi = 0, fsci = 0;
    iso14443_4a_get_protocol_params(&m_iso4a, &cidEnabled, &cardCid, &nad, &fwi, &fsdi, &fsci);
    iso14443_4_set_protocol(&m_iso4, logicalNumber < 0 ? 0 : 1, cardCid, 0, 0, fwi, fsdi, fsci);
    // The first ATS byte is its length and counts itself, so ats must not be null even when the
    // length is not wanted.
    if (atsLength)
        *atsLength = ats[0];
    m_technology = TECH_A_LAYER4;
    m_cardActivated = true;
    return RES_OK;
}

int CReaderLib::rats_type_a(uint8_t* ats, uint8_t* atsLength)
{
    if (int r = typeSettings(CARD_TYPE_ISO14443A, "Configure HAL for Type-A cards failed. Status = 0x%04x\n");
        r != RES_OK)
        return r;
    uint8_t uid[10], uidLength = 0, sak = 0, moreCards = 0;
    const uint16_t s = iso14443a_activate(&m_typeA, nullptr, 0, uid, &uidLength, &sak, &moreCards);
    if (isCode(s, RL_NO_RESPONSE))
        return RES_NONE;
    if (isCode(s, RL_INTERFACE))
        return RES_CHIP;
    m_cardActivated = true;
    // Unlike activate_layer4, this leaves m_iso4 and m_technology alone. It fetches the ATS but
    // does not prepare exchange_layer4.
    const uint16_t r = iso14443_4a_rats(&m_iso4a, 0, 0, ats);
    if (atsLength)
        *atsLength = ats[0];
    return to_result(r);
}

int CReaderLib::attrib_type_b(uint8_t* atqb, uint8_t* atqbLength, uint8_t* mbli)
{
    // Both atqb and atqbLength are needed again for ATTRIB below, so neither may be null here,
    // although detect_type_b would accept that.
    const int found = detect_type_b(atqb, atqbLength);
    if (found != RES_OK)
        return found;
    m_cardActivated = true;
    return to_result(iso14443b_attrib(&m_typeB, atqb, *atqbLength, 0, 0, 0, 0, mbli));
}

// --- composite operations ----------------------------------------------------------

int CReaderLib::poll_cards(int* resultA, int* resultB, int* resultSri, uint32_t timeoutMs, uint32_t duty)
{
    *resultA = *resultB = RES_NONE;
    // A null resultSri leaves the SRI probe out of every round.
    if (resultSri)
        *resultSri = RES_NONE;
    m_deadline.startMs(timeoutMs);
    uint64_t activeUs = 0;
    for (;;) {
        *resultA = detect_type_a(nullptr);
        // Halted so that the card stays quiet while the other technologies are probed.
        if (*resultA == RES_OK)
            halt_a();
        // A Type B hit does not end the loop in its own round. The next round probes Type A once
        // more and then stops here, so a card of each type shows up as two hits, which select_card
        // reports as RES_MULTIPLE.
        if (*resultA == RES_CHIP || *resultB == RES_OK)
            break;
        *resultB = detect_type_b(nullptr, nullptr);
        if (resultSri) {
            // Likewise an SRI hit from the previous round ends the loop only after Type A and Type
            // B have had another chance.
            if (*resultSri == RES_OK)
                break;
            *resultSri = detect_sri(nullptr);
            if (*resultSri == RES_CHIP)
                break;
            // Brings an SRI tag that was just initiated back to its start, so that it can answer
            // again in the next round or in activate_sri.
            field_reset();
        }
        if (m_deadline.expired()) {
            // Time is up in the very round that found Type B, so the extra Type A probe of the
            // next round is made here instead.
            if (*resultB == RES_OK && detect_type_a(nullptr) == RES_OK) {
                *resultA = RES_OK;
                halt_a();
            }
            break;
        }
        if (*resultA == RES_OK)
            break;
        if (duty >= 100)
            continue;
        // Measured once, at the end of the first round. Later readings of elapsedUs would include
        // the pauses and stretch the off time further each round.
        if (activeUs == 0)
            activeUs = m_deadline.elapsedUs();
        // Chosen so that the active time is duty percent of the whole: 20000 us active at a duty
        // of 25 gives 80000 - 20000 = 60000 us off. A duty of 0 means no pause and avoids dividing
        // by zero.
        const uint64_t offUs = duty ? activeUs * 100 / duty - activeUs : 0;
        if (offUs == 0)
            continue;
        field_off();
        const uint64_t until = CDeadline::nowUs() + offUs;
        while (CDeadline::nowUs() < until) {
            // busy-wait: the off time is short and must not oversleep
        }
        field_on();
    }
    return RES_OK;
}

int CReaderLib::select_card(int resultA, int resultB, int resultSri, uint8_t* uid, uint8_t* uidLength, uint8_t* sak,
                            uint8_t* pupi)
{
    // Counts the technologies that answered. With two or more there is no single card to select,
    // and the field reset returns them all to their start.
    if ((resultA == RES_OK) + (resultB == RES_OK) + (resultSri == RES_OK) >= 2) {
        field_reset();
        return RES_MULTIPLE;
    }
    // Results that go back to the caller without recording a technology. RES_MULTIPLE is not among
    // them.
    auto passes = [](int r) { return r == RES_FAILED || r == RES_NONE || r == RES_CHIP; };
    if (resultA == RES_OK) {
        const int r = activate_type_a(uid, uidLength, sak, true);
        if (passes(r))
            return r;
        m_technology = TECH_A;
        // Classic authentication takes the UID from here, so it works on the card selected last.
        std::memcpy(m_uid, uid, std::min<size_t>(*uidLength, sizeof m_uid));
        m_uidLength = *uidLength;
        return r;
    }
    if (resultB == RES_OK) {
        const int r = activate_type_b(pupi, true, 0, nullptr);
        if (!passes(r))
            m_technology = TECH_B;
        return r;
    }
    if (resultSri == RES_OK) {
        uint8_t idLength = 0;
        const int r = activate_sri(pupi, &idLength);
        if (!passes(r))
            m_technology = TECH_SRI;
        return r;
    }
    return RES_NONE;
}

int CReaderLib::wait_removal(uint32_t timeoutMs)
{
    // The reset wakes a card that was halted earlier; otherwise its silence would look like
    // removal.
    if (const int r = field_reset(); r != RES_OK)
        return r;
    m_deadline.startMs(timeoutMs);
    while (!m_deadline.expired()) {
        bool found = false;
        // One missed answer is not taken as removal: it takes three probes in a row without a
        // card. RES_OK means the card has gone, RES_NONE that the time ran out first.
        for (int probe = 0; probe < 3 && !found; ++probe)
            found = detect_current() == RES_OK;
        if (!found)
            return RES_OK;
        halt_current();
    }
    return RES_NONE;
}

int CReaderLib::detect_all_cards(CardRecord* records, uint32_t capacity, uint32_t* count)
{
    *count = 0;
    while (*count < capacity) {
        CardRecord& record = records[*count];
        record = CardRecord{};
        const int r = activate_type_a(record.uid, &record.uidLength, &record.sak, false);
        // Cards recorded so far stay in records and in *count even when the scan ends with an
        // error.
        if (r == RES_FAILED || r == RES_CHIP)
            return r;
        if (r == RES_NONE)
            break;
        record.technology = TECH_A;
        record.logicalNumber = uint8_t(*count);
        ++*count;
        // Silences the recorded card so that the next activation reaches another one. The loop
        // goes round again only while the last activation reported more cards.
        iso14443a_halt(&m_typeA);
        if (r != RES_MULTIPLE)
            break;
    }
    // Type B continues in the same array with the same running count, so capacity covers both
    // types, and a logical number equals the record's index.
    while (*count < capacity) {
        CardRecord& record = records[*count];
        record = CardRecord{};
        const int r = activate_type_b(record.uid, false, uint8_t(*count), nullptr);
        if (r == RES_FAILED || r == RES_CHIP)
            return r;
        if (r == RES_NONE)
            break;
        record.uidLength = 4;
        record.technology = TECH_B;
        // A card with a CID stays active beside the others, so whatever is needed to resume it is
        // saved: protocol parameters, data rates and the frame timeouts in force. A card without
        // one cannot share the field in that state; it is deselected and has to be activated anew
        // by its PUPI.
        if (m_typeB.cidSupported) {
            record.logicalNumber = uint8_t(*count);
            uint8_t cidSupported = 0, cid = 0, nad = 0;
            iso14443b_get_protocol_params(&m_typeB, &cidSupported, &cid, &nad, &record.protocolParams[0],
                                          &record.protocolParams[1], &record.protocolParams[2]);
            record.dataRates[0] = m_typeB.txRate;
            record.dataRates[1] = m_typeB.rxRate;
            hwGetConfig(fieldLayer(), CFG_TIMEOUT_MS, &record.timeoutMs);
            hwGetConfig(fieldLayer(), CFG_TIMEOUT_US, &record.timeoutUs);
        } else {
            iso14443_4_deselect(&m_iso4);
            record.logicalNumber = NO_LOGICAL_NUMBER;
        }
        ++*count;
        if (r != RES_MULTIPLE)
            break;
    }
    return *count > 0 ? RES_OK : RES_NONE;
}

int CReaderLib::activate_stacked_card(CardRecord* record, bool layer4, uint8_t* ats, uint8_t* atsLength)
{
    if (record->technology == TECH_A) {
        if (int r = typeSettings(CARD_TYPE_ISO14443A, "Configuring HAL for Type-A failed. Status = 0x%04x\n");
            r != RES_OK)
            return r;
        uint8_t uid[10], uidLength = 0, sak = 0, moreCards = 0;
        // Selects by the recorded UID, so that of several cards in the field only this one is
        // activated.
        const uint16_t s =
            iso14443a_activate(&m_typeA, record->uid, record->uidLength, uid, &uidLength, &sak, &moreCards);
        if (isCode(s, RL_NO_RESPONSE))
            return RES_NONE;
        if (s) {
            logError("WaitA: An error occurs. Status = 0x%04x\n", s);
            return to_result(s);
        }
        // Classic authentication uses these members, so they must follow each switch between
        // stacked cards.
        std::memcpy(m_uid, record->uid, sizeof m_uid);
        m_uidLength = record->uidLength;
        m_cardActivated = true;
        if (layer4)
            return activate_layer4(ats, atsLength, record->logicalNumber);
        return RES_OK;
    }
    if (record->technology != TECH_B)
        return RES_NONE;
    if (record->logicalNumber == NO_LOGICAL_NUMBER) {
        uint8_t pupi[4];
        const int r = activate_type_b(pupi, true, 0, record->uid);
        return r == RES_OK ? RES_NONE : r; // kept as the card stack has always seen it
    }
    if (int r = typeSettings(CARD_TYPE_ISO14443B, "Configuring HAL for Type-B failed. Status = 0x%04x\n"); r != RES_OK)
        return r;
    // A Type B card with a CID was never deselected, so nothing is activated here. The session is
    // put back from the record instead, first in the Type B layer and then in m_iso4.
    m_typeB.cid = record->logicalNumber;
    m_typeB.cidSupported = 1;
    m_typeB.fwi = record->protocolParams[0];
    m_typeB.fsdi = record->protocolParams[1];
    m_typeB.fsci = record->protocolParams[2];
    m_typeB.txRate = record->dataRates[0];
    m_typeB.rxRate = record->dataRates[1];
    iso14443_4_set_protocol(&m_iso4, 1, record->logicalNumber, 0, 0, record->protocolParams[0],
                            record->protocolParams[1], record->protocolParams[2]);
    // The block number alternates between 0 and 1, and the card keeps its own. Resuming with the
    // wrong one would make it take a new block for a repeated one.
    iso14443_4_set_config(&m_iso4, ISO4_CFG_BLOCK_NUMBER, record->blockNumber);
    iso14443b_set_data_rates(&m_typeB);
    // Must come after typeSettings, which loads the protocol's default settings; the recorded
    // timeouts then replace them. A zero means that nothing was recorded, and the default stays.
    if (record->timeoutMs)
        hwSetConfig(fieldLayer(), CFG_TIMEOUT_MS, record->timeoutMs);
    if (record->timeoutUs)
        hwSetConfig(fieldLayer(), CFG_TIMEOUT_US, record->timeoutUs);
    return RES_OK;
}

int CReaderLib::deactivate_stacked_card(CardRecord* record)
{
    if (record->technology == TECH_A) {
        // activate_stacked_card does not set layer4Active, so the caller has to set it after a
        // layer-4 activation. The flag decides between a deselect and a plain HaltA.
        if (record->layer4Active) {
            iso14443_4_deselect(&m_iso4);
            record->layer4Active = 0;
        } else {
            iso14443a_halt(&m_typeA);
        }
        return RES_OK;
    }
    if (record->technology == TECH_B) {
        if (record->logicalNumber != NO_LOGICAL_NUMBER) {
            // A card with a CID stays active. Only its block number is kept, for
            // activate_stacked_card to restore.
            uint16_t blockNumber = 0;
            iso14443_4_get_config(&m_iso4, ISO4_CFG_BLOCK_NUMBER, &blockNumber);
            record->blockNumber = uint8_t(blockNumber);
        } else {
            iso14443_4_deselect(&m_iso4);
        }
        return RES_OK;
    }
    return RES_FAILED;
}

// --- exchanges ---------------------------------------------------------------------

int CReaderLib::exchangeResult(uint16_t status) const
{
    // Meant for failures only: a success code would fall into the default and come back as
    // RES_EXCHANGE.
    switch (rlCode(status)) {
    case RL_NO_RESPONSE:
        return RES_NONE;
    case RL_INTEGRITY:
    case RL_PROTOCOL:
        return RES_TRANSMISSION;
    case RL_INTERFACE:
        return RES_CHIP;
    default:
        return RES_EXCHANGE;
    }
}

// Sends a raw frame with framing chosen by the caller. The options are set before the exchange and
// not put back afterwards, so a later operation that needs standard framing must load the protocol
// settings again, as the detect and activate methods do.
int CReaderLib::transparent_exchange(const uint8_t* frame, uint16_t length, uint8_t bitCount, bool txCrc,
                                     uint8_t** answer, uint16_t* answerLength, uint32_t* answerBits, bool rxCrc,
                                     bool parity, uint32_t timeoutMs)
{
    void* hw = fieldLayer();
    // Only the low three bits of bitCount count, and 0 stands for a full last byte: 7 sends seven
    // bits of it, 8 becomes 0 and sends it whole.
    for (const auto& [option, value] : {std::pair<uint16_t, uint16_t>{CFG_PARITY, parity},
                                        {CFG_TX_CRC, txCrc},
                                        {CFG_RX_CRC, rxCrc},
                                        {CFG_TX_LAST_BITS, uint16_t(bitCount & 7)},
                                        {CFG_TIMEOUT_MS, uint16_t(timeoutMs)}})
        if (const uint16_t s = hwSetConfig(hw, option, value))
            return to_result(s);
    *answerLength = 0;
    const uint16_t s = hwExchange(hw, XCHG_DEFAULT, frame, length, answer, answerLength);
    // An answer that ends in the middle of a byte is normal for raw frames; its length in bits is
    // worked out below.
    if (s && !isCode(s, RL_OK_INCOMPLETE_BYTE)) {
        logError("Transparent Exchange Failed. Status = 0x%04x\n", s);
        return exchangeResult(s);
    }
    uint16_t lastBits = 0;
    if (const uint16_t g = hwGetConfig(hw, CFG_RX_LAST_BITS, &lastBits)) {
        logError("RX Bit Count Retrieval Failed. Status = 0x%04x\n", g);
        return to_result(g);
    }
    *answerBits = lastBits && *answerLength ? uint32_t(*answerLength - 1) * 8 + lastBits : uint32_t(*answerLength) * 8;
    // answerBits now holds the exact length: 3 bytes with 4 bits in the last give 2 * 8 + 4 = 20,
    // and with lastBits 0 they give 24.
    return RES_OK;
}

int CReaderLib::exchange_layer4(const uint8_t* frame, uint16_t length, uint8_t** answer, uint16_t* answerLength)
{
    const uint16_t s = iso14443_4_exchange(&m_iso4, ISO4_DEFAULT, frame, length, answer, answerLength);
    if (s) {
        // Any failure costs the card its session, so the caller has to activate it again before
        // the next exchange.
        field_reset();
        logError("ISO14443-4 Exchange Failed. Status = 0x%04x\n", s);
        return exchangeResult(s);
    }
    return RES_OK;
}

// --- chip, keys, SAM ---------------------------------------------------------------

int CReaderLib::low_power_card_detection(uint32_t timeMs)
{
    // Low-power card detection is a command of the RC663 alone.
    if (!rc663Active()) {
        logError("%s", NOT_SUPPORTED);
        return RES_NOT_SUPPORTED;
    }
    // The time sets the number of attempts: 100 gives 10, and below 10 none is made, which ends in
    // RES_FAILED.
    const uint16_t attempts = uint16_t(timeMs / 10);
    uint16_t s = RL_INVALID_PARAMETER; // the status written when nothing was tried
    for (uint16_t attempt = 0; attempt < attempts; ++attempt) {
        s = rc663Lpcd(&m_rc663Hw, 1, 22, 54, 10, 10);
        if (s == 0)
            return RES_OK;
        hwWait(fieldLayer(), HW_UNIT_MS, 20);
    }
    logError("An error occurs on Lpcd. Status = 0x%04x\n", s);
    return to_result(s);
}

int CReaderLib::store_key(uint16_t keyNumber, const uint8_t* key)
{
    if (!rc663Active()) {
        logError("%s", NOT_SUPPORTED);
        return RES_NOT_SUPPORTED;
    }
    if (const uint16_t s = keystore_set_key_at_pos(&m_eepromKeyStore, keyNumber, 0, KEY_TYPE_MIFARE, key, 0)) {
        logError("An error occurs Storing CRYPTO1 key in EEPROM. Status = 0x%04x\n", s);
        return to_result(s);
    }
    return RES_OK;
}

int CReaderLib::setRegisterTable(RegisterTable* table, const RegisterPair* pairs, uint32_t count)
{
    if (!rc663Active()) {
        logError("%s", NOT_SUPPORTED);
        return RES_NOT_SUPPORTED;
    }
    // Clearing first keeps entries of a longer earlier table from surviving behind a shorter new
    // one. Pairs beyond TABLE_ENTRIES are dropped without an error.
    std::fill(table, table + HwRc663::TABLE_ENTRIES, RegisterTable{});
    std::copy(pairs, pairs + std::min<uint32_t>(count, HwRc663::TABLE_ENTRIES), table);
    return RES_OK;
}

int CReaderLib::set_type_a_registers(const RegisterPair* pairs, uint32_t count)
{
    return setRegisterTable(m_rc663Hw.typeA, pairs, count);
}

int CReaderLib::set_type_b_registers(const RegisterPair* pairs, uint32_t count)
{
    return setRegisterTable(m_rc663Hw.typeB, pairs, count);
}

int CReaderLib::select_sam_slot(uint8_t slot)
{
    return to_result(sam_bus_set_slot(&m_samBus, &slot));
}

int CReaderLib::set_sam_logical_channel(uint8_t channel)
{
    // The class byte carries the channel in its two low bits.
    if (channel > 3)
        return RES_FAILED;
    m_samHw.channel = channel;
    return RES_OK;
}

// Authenticates the host to the SAM with an AES key given in clear. A second-generation SAM takes
// that key at once. Any other is first opened with the stored DES key, after which host_auth_aes
// moves it over to the AES key.
int CReaderLib::host_auth_on_clear_key(uint8_t slot, uint8_t keyNumber, const uint8_t* key)
{
    constexpr uint16_t HOST_ENTRY = 0;
    select_sam_slot(slot);
    // Finds out the SAM's generation, which decides the type of host key used below.
    if (const uint16_t s = samDetect(&m_samHostHw)) {
        logError("SAM AV2 Detect mode: An error occurs. Status = 0x%04x\n", s);
        return to_result(s);
    }
    const bool generation2 = m_samHostHw.generation == 2;
    if (generation2) {
        if (const uint16_t s = keystore_format_entry(&m_swKeyStore, HOST_ENTRY, KEY_TYPE_AES128)) {
            logError("Load SAM AES128 key: An error occurs. Status = 0x%04x\n", s);
            return RES_FAILED;
        }
        if (const uint16_t s = keystore_set_key_at_pos(&m_swKeyStore, HOST_ENTRY, 0, KEY_TYPE_AES128, key, 0)) {
            logError("Set ket at: An error occurs. Status = 0x%04x\n", s);
            return RES_FAILED;
        }
    } else {
        // The first generation starts from the DES key of Nolvex's settings.
        if (const uint16_t s = keystore_format_entry(&m_swKeyStore, HOST_ENTRY, KEY_TYPE_DES)) {
            logError("Load SAM DES key: An error occurs. Status = 0x%04x\n", s);
            return RES_FAILED;
        }
        if (const uint16_t s =
                keystore_set_key_at_pos(&m_swKeyStore, HOST_ENTRY, 0, KEY_TYPE_DES, m_samGen1HostKey.data(), 0)) {
            logError("Set ket at: An error occurs. Status = 0x%04x\n", s);
            return RES_FAILED;
        }
        // The DES path loads the key into cipher 3, the one m_samHostHw was given at start-up,
        // before authenticating.
        if (const uint16_t s = crypto_load_key(&m_crypto[3], HOST_ENTRY, 0, KEY_TYPE_DES)) {
            logError("Load SAM DES key: An error occurs. Status = 0x%04x\n", s);
            return RES_FAILED;
        }
    }
    if (const uint16_t s = samHostAuthenticate(&m_samHostHw, 0, HOST_ENTRY, 0, keyNumber, 0, nullptr, 0)) {
        logError("HOST AUTHENTICATION: An error occurs. Status = 0x%04x\n", s);
        return to_result(s);
    }
    // The first authentication has opened the session that host_auth_aes needs to write to the
    // SAM's key store.
    if (!generation2)
        return host_auth_aes(key);
    hwSetConfig(&m_samHw, CFG_IMPL_MODE, 2);
    return RES_OK;
}

int CReaderLib::host_auth_aes(const uint8_t* key)
{
    constexpr uint16_t HOST_ENTRY = 0;
    // m_samKeyStore speaks through m_samHostHw, so this command already runs under the DES
    // authentication that has just succeeded.
    if (const uint16_t s = keystore_format_entry(&m_samKeyStore, HOST_ENTRY, KEY_TYPE_AES128)) {
        logError("Format SAM key entry: An error occurs. Status = 0x%04x\n", s);
        return to_result(s);
    }
    // Software entry 0 still holds the DES key; it is formatted again because the next
    // authentication uses AES.
    if (const uint16_t s = keystore_format_entry(&m_swKeyStore, HOST_ENTRY, KEY_TYPE_AES128)) {
        logError("Load SAM AES128 key: An error occurs. Status = 0x%04x\n", s);
        return RES_FAILED;
    }
    if (const uint16_t s = keystore_set_key_at_pos(&m_swKeyStore, HOST_ENTRY, 0, KEY_TYPE_AES128, key, 0)) {
        logError("Set key at: An error occurs. Status = 0x%04x\n", s);
        return RES_FAILED;
    }
    // The second authentication, now with AES and key number 0, whatever number the caller gave
    // for the first one.
    if (const uint16_t s = samHostAuthenticate(&m_samHostHw, 0, HOST_ENTRY, 0, 0, 0, nullptr, 0)) {
        logError("HOST AUTHENTICATION: An error occurs. Status = 0x%04x\n", s);
        return to_result(s);
    }
    samUnlock(&m_samHostHw, 3, 0, 0, 0, 0, nullptr, 0);
    hwSetConfig(&m_samHw, CFG_IMPL_MODE, 2);
    return RES_OK;
}

// --- Classic and SRI ------------------------------------------------------------

namespace {

// Logs a failure and converts the status; success is silent. The line is a format string whose one
// argument is the status.
int checked(uint16_t status, const char* failureLine)
{
    if (status)
        logError(failureLine, status);
    return to_result(status);
}

} // namespace

int CReaderLib::classic_auth(uint8_t block, uint8_t keyNumber, uint8_t keyVersion, uint8_t keyType, bool diversify)
{
    // The SAM layer offers no diversified Classic authentication: the flag
    // is kept for the server's diagnostics only.
    m_diversify = diversify;
    return checked(mfc_authenticate(&m_classicSam, block, keyType, keyNumber, keyVersion, m_uid, m_uidLength),
                   "An error occurs on classic_ Auth on SAM key. Status = 0x%04x\n");
}

int CReaderLib::classic_auth_eeprom(uint8_t block, uint16_t keyNumber, uint8_t keyType)
{
    // Uses a key that store_key wrote to the chip's EEPROM earlier, so the key itself does not
    // pass through here.
    return checked(mfc_authenticate(&m_classicEeprom, block, keyType, keyNumber, 0, m_uid, m_uidLength),
                   "An error occurs classic_ Auth from EEPROM. Status = 0x%04x\n");
}

int CReaderLib::classic_auth_clear_key(uint8_t block, const uint8_t* key, uint8_t keyType)
{
    constexpr uint16_t ENTRY = 2;
    // Key A in the first half of the 12-byte Crypto1 key, key B in the second.
    uint8_t crypto1[12] = {};
    std::memcpy(crypto1 + (keyType == 11 ? 6 : 0), key, 6);
    const int stored = storeClearKey(ENTRY, KEY_TYPE_MIFARE, crypto1);
    // Cleared before the result is checked, so neither return path leaves the key on the stack.
    std::memset(crypto1, 0, sizeof crypto1);
    if (stored != RES_OK)
        return stored;
    return checked(mfc_authenticate(&m_classicSoftware, block, keyType, ENTRY, 0, m_uid, m_uidLength),
                   "An error occurs on classic_ Auth on clear key. Status = 0x%04x\n");
}

int CReaderLib::classic_read_value(uint8_t block, uint8_t* data, bool asValue)
{
    // As a value the block yields four bytes, and its address byte goes to data[4], so the buffer
    // needs 5 bytes; a plain read fills 16.
    const uint16_t s = asValue ? mfc_read_value(&m_classicSam, block, data, data + 4) : mfc_read(&m_classicSam, block, data);
    return checked(s, "An error occurs on classic_ Read. Status = 0x%04x\n");
}

int CReaderLib::classic_write_value(uint8_t block, const uint8_t* data, bool asValue)
{
    const uint16_t s =
        asValue ? mfc_write_value(&m_classicSam, block, data, 0) : mfc_write(&m_classicSam, block, data);
    return checked(s, "An error occurs on classic_ Write. Status = 0x%04x\n");
}

int CReaderLib::classic_increment(uint8_t block, uint8_t destination, const uint8_t* value, bool transfer)
{
    // Without transfer the result stays in the card's internal register and destination is
    // ignored; classic_transfer then has to write it to a block. The same holds for decrement and
    // restore.
    const uint16_t s = transfer ? mfc_increment_transfer(&m_classicSam, block, destination, value)
                                : mfc_increment(&m_classicSam, block, value);
    return checked(s, "An error occurs on classic_ Increment. Status = 0x%04x\n");
}

int CReaderLib::classic_decrement(uint8_t block, uint8_t destination, const uint8_t* value, bool transfer)
{
    const uint16_t s = transfer ? mfc_decrement_transfer(&m_classicSam, block, destination, value)
                                : mfc_decrement(&m_classicSam, block, value);
    return checked(s, "An error occurs on classic_ Decrement. Status = 0x%04x\n");
}

int CReaderLib::classic_restore(uint8_t block, uint8_t destination, bool transfer)
{
    const uint16_t s =
        transfer ? mfc_restore_transfer(&m_classicSam, block, destination) : mfc_restore(&m_classicSam, block);
    return checked(s, "An error occurs on classic_ Restore. Status = 0x%04x\n");
}

int CReaderLib::classic_transfer(uint8_t block)
{
    return checked(mfc_transfer(&m_classicSam, block), "An error occurs on classic_ Transfer. Status = 0x%04x\n");
}

// --- Plus and Ultralight ---------------------------------------------------------

// Formats a software key-store entry and stores a clear key as version 0.
int CReaderLib::storeClearKey(uint16_t entry, uint16_t keyType, const uint8_t* key)
{
    // Formatting fixes the entry's key type and must come first, because the same four entries are
    // used with different types. Host authentication, for one, switches entry 0 between DES and
    // AES.
    if (const uint16_t s = keystore_format_entry(&m_swKeyStore, entry, keyType)) {
        logError("An error occurs on format key entry. Status = 0x%04x\n", s);
        return RES_FAILED;
    }
    if (const uint16_t s = keystore_set_key_at_pos(&m_swKeyStore, entry, 0, keyType, key, 0)) {
        logError("An error occurs on storing clear key. Status = 0x%04x\n", s);
        return RES_FAILED;
    }
    return RES_OK;
}

int CReaderLib::plus_write_perso(uint16_t block, const uint8_t* data)
{
    // Personalisation always goes through the SAM instance, whatever m_currentPlus points to. Each
    // error comes back as RES_FAILED, so a chip failure is visible in the log only.
    if (const uint16_t s = mfp_write_perso(&m_plusSam, 1, block, data)) {
        logError("An error occured on Write Perso command (0x%04X)\n", s);
        return RES_FAILED;
    }
    return RES_OK;
}

int CReaderLib::plus_commit_perso()
{
    if (const uint16_t s = mfp_commit_perso(&m_plusSam, 1)) {
        logError("An error occured on Commit Perso command (0x%04X)\n", s);
        return RES_FAILED;
    }
    return RES_OK;
}

int CReaderLib::plus_authenticate(PlusInstance instance, uint16_t block, uint16_t keyNumber, uint16_t keyVersion,
                                  uint8_t level)
{
    void* plus = instance == PLUS_SOFTWARE ? static_cast<void*>(&m_plusSoftware) : static_cast<void*>(&m_plusSam);
    // Levels 1 and 2 work with or without layer 4, so the flag follows how the card was activated.
    // Level 3 exists only on layer 4 and passes a fixed 1.
    const uint8_t layer4 = m_technology == TECH_A_LAYER4 ? 1 : 0;
    uint8_t pcdCaps[6], piccCaps[6], kx[6];
    uint16_t s = 0;
    switch (level) {
    case 1:
        s = mfp_authenticate(plus, layer4, 0, block, keyNumber, keyVersion, 0, nullptr, 0, nullptr, pcdCaps, piccCaps);
        break;
    case 2:
        s = mfp_authenticate_sl2(plus, layer4, 0, block, keyNumber, keyVersion, 0, nullptr, 0, nullptr, pcdCaps,
                                 piccCaps, kx);
        std::memset(kx, 0, sizeof kx); // the derived Crypto1 key is not kept
        break;
    case 3:
        s = mfp_authenticate_sl3(plus, 1, block, keyNumber, keyVersion, 0, nullptr, 0, nullptr, pcdCaps, piccCaps);
        break;
    default:
        logError("Error: unknown level!\n");
        return RES_FAILED;
    }
    if (s) {
        logError("An error occurs on plus_ Auth. Status = 0x%04x\n", s);
        return to_result(s);
    }
    // Changed only after success, because the session belongs to the instance that authenticated.
    // Later value and data calls must go through that same one.
    m_currentPlus = plus;
    return RES_OK;
}

int CReaderLib::plus_auth(uint16_t block, uint16_t keyNumber, uint8_t level, uint16_t keyVersion)
{
    return plus_authenticate(PLUS_SAM, block, keyNumber, keyVersion, level);
}

int CReaderLib::plus_auth_key(uint16_t block, const uint8_t* key, uint8_t level)
{
    constexpr uint16_t ENTRY = 1;
    // The key is stored afresh on each call, so entry 1 holds the key of the latest call, and
    // always as version 0.
    if (const int r = storeClearKey(ENTRY, KEY_TYPE_AES128, key); r != RES_OK)
        return r;
    return plus_authenticate(PLUS_SOFTWARE, block, ENTRY, 0, level);
}

int CReaderLib::plus_write_value(uint16_t block, const uint8_t* value)
{
    return checked(mfp_write_value(m_currentPlus, 0, 1, block, value, 0),
                   "An error occurs on plus_ Write. Status = 0x%04x\n");
}

int CReaderLib::plus_read_value(uint16_t block, uint8_t* value)
{
    // The library also returns the value block's address byte, which callers of this method do not
    // get.
    uint8_t address = 0;
    return checked(mfp_read_value(m_currentPlus, 0, 1, 1, block, value, &address),
                   "An error occurs on plus_ Read. Status = 0x%04x\n");
}

int CReaderLib::plus_increment(uint16_t block, uint16_t destination, const uint8_t* value, bool transfer)
{
    // As with Classic, a call without transfer needs plus_transfer afterwards to make the result
    // permanent.
    const uint16_t s = transfer ? mfp_increment_transfer(m_currentPlus, 1, block, destination, value)
                                : mfp_increment(m_currentPlus, 1, block, value);
    return checked(s, "An error occurs on plus_ Increment. Status = 0x%04x\n");
}

int CReaderLib::plus_decrement(uint16_t block, uint16_t destination, const uint8_t* value, bool transfer)
{
    const uint16_t s = transfer ? mfp_decrement_transfer(m_currentPlus, 1, block, destination, value)
                                : mfp_decrement(m_currentPlus, 1, block, value);
    return checked(s, "An error occurs on plus_ Decrement. Status = 0x%04x\n");
}

int CReaderLib::plus_restore(uint16_t block)
{
    return checked(mfp_restore(m_currentPlus, 1, block), "An error occurs on plus_ Restore. Status = 0x%04x\n");
}

int CReaderLib::plus_transfer(uint16_t block)
{
    return checked(mfp_transfer(m_currentPlus, 1, block), "An error occurs on plus_ Transfer. Status = 0x%04x\n");
}

int CReaderLib::plus_read(uint16_t block, uint8_t blocks, uint8_t* data)
{
    return checked(mfp_read(m_currentPlus, 0, 1, 1, block, blocks, data),
                   "An error occurs on plus_ Read Data. Status = 0x%04x\n");
}

int CReaderLib::plus_write_data(uint16_t block, uint8_t blocks, const uint8_t* data)
{
    return checked(mfp_write(m_currentPlus, 0, 1, block, blocks, data),
                   "An error occurs on plus_ Write Data. Status = 0x%04x\n");
}

int CReaderLib::check_proximity_auth(uint8_t steps)
{
    // Packs the negotiated data rates as in a PPS1 byte, DSI in bits 2 and 3 and DRI in bits 0 and
    // 1: DSI 2 with DRI 1 gives 8 | 1 = 9. Both come from m_iso4a, so the card must have been
    // activated through layer 4.
    const uint8_t pps1 = uint8_t(((m_iso4a.dsi * 4) & 12) | (m_iso4a.dri & 3));
    uint8_t rndRC[14];
    return checked(mfp_proximity_check(m_currentPlus, 1, nullptr, pps1, steps, rndRC),
                   "An error occurs on Proximity Check. Status = 0x%04x\n");
}

int CReaderLib::ultralight_write(uint8_t page, const uint8_t* data)
{
    // The leading :: reaches the library function; without it the name would find this method.
    return checked(::ultralight_write(&m_ultralightSam, page, data), "An error occurs on Ul Write. Status = 0x%04x\n");
}

int CReaderLib::ultralight_read(uint8_t page, uint8_t* data)
{
    // A read returns 16 bytes, the given page and the three after it, so data must have room for
    // four pages.
    return checked(::ultralight_read(&m_ultralightSam, page, data), "An error occurs on Ul Read. Status = 0x%04x\n");
}

int CReaderLib::ultralight_c_auth(uint16_t keyNumber, uint16_t keyVersion)
{
    return checked(ultralight_authenticate(&m_ultralightSam, keyNumber, keyVersion),
                   "An error occurs on Ulc Auth. Status = 0x%04x\n");
}

int CReaderLib::ultralightCAuthKey(const uint8_t* key)
{
    constexpr uint16_t ENTRY = 3;
    // The software route: the key goes into entry 3 and the card is reached through
    // m_mifareDirect, without the SAM that ultralight_c_auth uses.
    if (const int r = storeClearKey(ENTRY, KEY_TYPE_2K3DES, key); r != RES_OK)
        return r;
    return checked(ultralight_authenticate(&m_ultralightSoftware, ENTRY, 0),
                   "An error occurs on Ulc Auth on clear key. Status = 0x%04x\n");
}

int CReaderLib::sri_read(uint8_t block, uint8_t* data)
{
    // Blocks are four bytes long, for reading as well as for writing.
    return checked(sri_read_block(&m_sri, block, data), "An error occurs on SRI512 Read. Status = 0x%04x\n");
}

int CReaderLib::sri_write(uint8_t block, const uint8_t* data)
{
    return checked(sri_write_block(&m_sri, block, data), "An error occurs on SRI512 Write. Status = 0x%04x\n");
}

} // namespace nfc

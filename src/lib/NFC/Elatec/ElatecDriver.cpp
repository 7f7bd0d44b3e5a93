/*
 * Drives an Elatec TWN reader through one Elatec object, whose existence is the open state. open()
 * tries the port, then initDevice() creates the object and reads the version, the UID and the
 * connection type; close() drops it. Two things are remembered between calls: the state of each
 * slot, which ISO7816_slotState() answers from, and the lit LEDs, which setLEDs() needs because it
 * can only toggle. searchTag() polls for a tag, gathers its ATS, ATQA and SAK, and lets
 * tagTypeOf() turn them into a tag type code.
 */
#include "Elatec/ElatecDriver.h"

#include "Clock.h"
#include "Common/NFCTag.h"
#include "Elatec/elatec.h"
#include "Log.h"
#include "SerialPort.h"
#include "String.h"

#include <cctype>

namespace ElatecTWN {

namespace {

// Reader tag types at or below this are low-frequency tags.
constexpr uint8_t LastLowFrequencyType = 0x7F;
constexpr uint8_t ISO14443A = 0x80;
constexpr uint8_t ISO14443B = 0x81;

// One SAK can stand for two kinds of tag, told apart by whether an ATS came: 0x08 is a MIFARE
// Classic 1K without one and a MIFARE Plus 2K with one.
struct SakType {
    uint8_t sak;
    int withoutAts;
    int withAts;
};

// Type A tags by SAK; SAK 0x20 is told apart by its ATQA (tagTypeOf).
constexpr SakType SAK_TYPES[] = {
    {0x00, NFC::Tag::MifareUltralight, NFC::Tag::MifareUltralight},
    {0x08, NFC::Tag::MifareClassic1K, NFC::Tag::MifarePlus2K},
    {0x09, NFC::Tag::MifareClassicMini, NFC::Tag::MifareClassicMini},
    {0x10, NFC::Tag::MifarePlus2K, NFC::Tag::MifarePlus2K},
    {0x11, NFC::Tag::MifarePlus4K, NFC::Tag::MifarePlus4K},
    {0x18, NFC::Tag::MifareClassic4K, NFC::Tag::MifarePlus4K},
};

// If any bit of maskBits is set in the logical mask, the reader's LED readerBit is lit.
struct LedBit {
    uint8_t maskBits;
    uint8_t readerBit;
};

// Logical LEDs 0 and 1 share the reader's LED 4.
constexpr LedBit LED_MAP[] = {{0x03, 4}, {0x04, 2}, {0x08, 1}};

} // namespace

Driver::Driver() = default;
Driver::~Driver() = default;

// Narrows down step by step: the reader's own type first, then the SAK table for type A tags, then
// the ATQA for SAK 0x20. A type A tag that matches nothing is still reported as ISO14443_4, not as
// Unknown.
int Driver::tagTypeOf(uint8_t readerType, uint8_t sak, uint16_t atqa, bool hasAts)
{
    if (readerType <= LastLowFrequencyType)
        return NFC::Tag::Unknown;
    if (readerType == ISO14443B)
        return NFC::Tag::ISO14443B;
    if (readerType != ISO14443A)
        return NFC::Tag::Unknown;
    for (const SakType& t : SAK_TYPES)
        if (t.sak == sak)
            return hasAts ? t.withAts : t.withoutAts;
    if (sak == 0x20) {
        // The exact test must come before the bit tests: 0x0344 also has bit 0x0004 set and would
        // otherwise be taken for a MIFARE Plus 2K. An ATQA of 0x0042 lacks that bit but has
        // 0x0002, which gives the 4K type.
        if (atqa == 0x0344)
            return NFC::Tag::MifareDESFire;
        if (atqa & 0x0004)
            return NFC::Tag::MifarePlus2K;
        if (atqa & 0x0002)
            return NFC::Tag::MifarePlus4K;
    }
    return NFC::Tag::ISO14443_4;
}

// Mask 0x05 gives 4 | 2 = 6, while 0x01, 0x02 and 0x03 all give 4. Mask bits above 0x08 have no
// LED and are ignored.
uint8_t Driver::readerLeds(uint8_t mask)
{
    uint8_t bits = 0;
    for (const LedBit& led : LED_MAP)
        if (mask & led.maskBits)
            bits |= led.readerBit;
    return bits;
}

bool Driver::open(const std::string& port, int /*baud*/, std::string* error)
{
    if (isOpen())
        close();
    {
        // A port that cannot be opened gives the system's reason.
        SerialPort probe;
        // initDevice() can only say yes or no, so the port is tried here first to get a reason.
        // The scope ends the probe before the Elatec object is given the same port.
        if (!probe.open(port, 9600, -1, 8, 1, 0)) {
            if (error)
                *error = probe.errorStr();
            return false;
        }
    }
    if (!initDevice(port)) {
        if (error)
            *error = "Could not initialize device";
        return false;
    }
    // Both memories must match the device from the start: initDevice() has just turned off LEDs 4,
    // 2 and 1 (mask 7), hence zero here.
    m_slotState.fill(SlotEmpty);
    m_leds = 0;
    return true;
}

bool Driver::initDevice(const std::string& port)
{
    m_elatec = std::make_shared<Elatec>(port);
    std::string version;
    Bytes uid;
    // These four commands decide whether a supported reader is there. The first failure ends the
    // chain and drops the object, so isOpen() stays false.
    if (!m_elatec->initLED(7) || !m_elatec->turnOffLED(7) || !m_elatec->getVersionString(version) ||
        !m_elatec->getDeviceUID(uid)) {
        m_elatec.reset();
        return false;
    }
    m_version = version;
    // The model is the text before the first slash. Without a slash, find() gives npos and the
    // whole version string is taken.
    m_model = version.substr(0, version.find('/'));
    m_deviceUID = String::toHex(uid);
    Elatec::USBType_t usb = Elatec::Serial;
    // The connection type is optional: a failed query gives Unknown and does not fail the opening.
    if (m_elatec->getUSBType(usb))
        m_type = usb == Elatec::Serial ? Serial : USB;
    else
        m_type = Unknown;
    return true;
}

bool Driver::close()
{
    m_elatec.reset();
    // A closed reader has no powered slot card to report.
    m_slotState.fill(SlotEmpty);
    return true;
}

bool Driver::isOpen() const
{
    return m_elatec != nullptr;
}

NFC::Driver::Info Driver::info() const
{
    Info i;
    i.type = m_type;
    i.manufacturer = "Elatec";
    i.model = m_model;
    i.firmware = m_version;
    i.leds = Leds;
    i.slots = Slots;
    i.deviceUID = m_deviceUID;
    return i;
}

// Takes the third slash-separated part of the version string and joins its digits, so a third part
// of "V1.07" gives 107. The result is 0 when there is no version or fewer than three parts.
int Driver::getSdkVersionInt() const
{
    if (m_version.empty())
        return 0;
    const std::vector<std::string> parts = String::tokenizeV(m_version, "/");
    if (parts.size() < 3)
        return 0;
    std::string digits;
    for (char c : parts[2])
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    // The version's digits are decimal: "0.98" is 98, not an octal number.
    return int(String::toInteger(digits, 10));
}

bool Driver::status()
{
    // Reading the version again serves as a sign of life; the text itself is discarded.
    std::string version;
    return isOpen() && m_elatec->getVersionString(version);
}

bool Driver::reset()
{
    return isOpen() && m_elatec->reset();
}

bool Driver::setLEDs(uint8_t mask)
{
    if (!isOpen())
        return false;
    const uint8_t bits = readerLeds(mask);
    // An unchanged pattern sends nothing. Otherwise the XOR picks the LEDs to flip: going from 4
    // to 6 toggles only LED 2.
    if (bits == m_leds)
        return true;
    // Toggle exactly the LEDs that change state.
    if (!m_elatec->toogleLED(uint8_t(m_leds ^ bits)))
        return false;
    // Stored only after the reader has accepted the toggle, since the next XOR is taken against
    // this value.
    m_leds = bits;
    return true;
}

bool Driver::beep(uint8_t volume, uint16_t frequency, uint16_t onMs, uint16_t offMs)
{
    return isOpen() && m_elatec->beep(volume, frequency, onMs, offMs);
}

bool Driver::setTagTypes(uint32_t lowFrequency, uint32_t highFrequency)
{
    return isOpen() && m_elatec->setTagTypes(lowFrequency, highFrequency);
}

bool Driver::enableRF()
{
    // No command is sent; the result only says whether the reader is open.
    return isOpen();
}

bool Driver::disableRF()
{
    return isOpen() && m_elatec->setRFOff();
}

bool Driver::searchTag(int& tagType, Bytes& uid, Bytes& ats, int timeoutMs)
{
    if (!isOpen())
        return false;
    // Monotonic, so that setting the system clock cannot stretch the search.
    const double start = Clock::monotonicMillis();
    uint8_t readerType = 0;
    // The time is checked after a failed attempt, so even a timeout of 0 makes one attempt, and a
    // search can run over by the length of the last one.
    while (!m_elatec->searchTag(uid, readerType))
        if (Clock::monotonicMillis() - start >= timeoutMs)
            return false;

    // A tag without ATS must not keep the ATS of an earlier one.
    ats.clear();
    uint16_t atqa = 0;
    uint8_t sak = 0;
    // The results are not checked: a failed ATQA or SAK query leaves the zero set above, and the
    // tag still counts as found. Low-frequency tags skip the queries.
    if (readerType > LastLowFrequencyType) {
        ISO14443_getATS(ats);
        ISO14443_getATQA(atqa);
        ISO14443_getSAK(sak);
    }
    tagType = tagTypeOf(readerType, sak, atqa, !ats.empty());
    return true;
}

bool Driver::ISO14443_checkPresence()
{
    return isOpen() && m_elatec->ISO14443_4_checkPresence();
}

bool Driver::ISO14443_TDX3(const Bytes& send, Bytes& received)
{
    return isOpen() && m_elatec->ISO14443_3_TDX(send, &received);
}

bool Driver::ISO14443_TDX4(const Bytes& send, Bytes& received)
{
    return isOpen() && m_elatec->ISO14443_4_TDX(send, &received);
}

bool Driver::ISO14443_getATS(Bytes& ats)
{
    return isOpen() && m_elatec->ISO14443A_getATS(ats);
}

bool Driver::ISO14443_getATQA(uint16_t& atqa)
{
    Bytes bytes;
    if (!isOpen() || !m_elatec->ISO14443A_getATQA(bytes) || bytes.size() < 2)
        return false;
    // The low byte comes first: the bytes 44 03 become 0x0344, the form tagTypeOf() compares with.
    atqa = uint16_t(bytes[0] | bytes[1] << 8);
    return true;
}

bool Driver::ISO14443_getSAK(uint8_t& sak)
{
    Bytes bytes;
    if (!isOpen() || !m_elatec->ISO14443A_getSAK(bytes) || bytes.empty())
        return false;
    sak = bytes[0];
    return true;
}

bool Driver::ISO14443_getATQB(Bytes& atqb)
{
    return isOpen() && m_elatec->ISO14443B_getATQB(atqb);
}

int Driver::ISO7816_slotState(int slot)
{
    if (!validSlot(slot) || !isOpen())
        return SlotEmpty;
    // A remembered state, powered off included, is returned without asking the reader.
    if (m_slotState[slot] != SlotEmpty)
        return m_slotState[slot];
    // For a slot remembered as empty, the test is to power it on. A card that answers therefore
    // stays powered, and its answer to reset is discarded here.
    return ISO7816_powerOn(slot, nullptr) ? SlotPoweredOn : SlotEmpty;
}

bool Driver::ISO7816_powerOn(int slot, Bytes* atr)
{
    if (!isOpen() || !validSlot(slot))
        return false;
    // Cleared first, so that a failed power-on leaves the slot empty whatever it was before.
    m_slotState[slot] = SlotEmpty;
    Bytes answer;
    // Both codes must come back as 0. They start at -1 so that one left unset cannot pass for
    // success.
    int a = -1;
    int b = -1;
    if (!m_elatec->ISO7816_IccPowerOn(slot, answer, a, b) || a != 0 || b != 0)
        return false;
    if (atr)
        *atr = std::move(answer);
    m_slotState[slot] = SlotPoweredOn;
    return true;
}

bool Driver::ISO7816_powerOff(int slot)
{
    if (!isOpen() || !validSlot(slot))
        return false;
    Bytes reply;
    // Success needs a reply of at least three bytes whose second byte is 0. Otherwise the
    // remembered state stays as it was.
    if (!m_elatec->ISO7816_IccPowerOff(slot, &reply) || reply.size() < 3 || reply[1] != 0)
        return false;
    m_slotState[slot] = SlotPoweredOff;
    return true;
}

bool Driver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    if (!isOpen() || !validSlot(slot))
        return false;
    // Protocol, clock index, reserved fields high byte first, protocol data.
    Bytes bytes;
    bytes.reserve(14);
    // These six bytes lead for any protocol. A reserved1 of 0x1234 is sent as 12 34.
    for (uint8_t b : {uint8_t(settings.protocol), uint8_t(settings.clockFrequency),
                      uint8_t(settings.reserved1 >> 8), uint8_t(settings.reserved1 & 0xFF),
                      uint8_t(settings.reserved2 >> 8), uint8_t(settings.reserved2 & 0xFF)})
        bytes.push_back(b);
    const auto& data = settings.protocolData;
    // Protocol 0 uses the first five data bytes and two zeros, 13 bytes in all. Protocol 1 sends
    // the whole data array, and one more zero from NewSdkVersion on. Any other protocol sends the
    // six leading bytes alone.
    if (settings.protocol == 0) {
        for (size_t i = 0; i < 5; ++i)
            bytes.push_back(data[i]);
        bytes.push_back(0x00);
        bytes.push_back(0x00);
    } else if (settings.protocol == 1) {
        for (uint8_t b : data)
            bytes.push_back(b);
        const int sdk = getSdkVersionInt();
        if (sdk >= NewSdkVersion) {
            Log::debug("[ElatecDriver] New Elatec SDK Detected : %d", sdk);
            Log::debug("[ElatecDriver] Amending ISO7816_setCommSettings()");
            bytes.push_back(0x00);
        }
    }
    return m_elatec->ISO7816_setCommSettings(slot, bytes);
}

bool Driver::ISO7816_transceive(int slot, const Bytes& send, Bytes& received)
{
    return isOpen() && validSlot(slot) && m_elatec->ISO7816_transceive(slot, send, received);
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const Bytes* command, Bytes* response,
                                  int& sw)
{
    if (!isOpen() || !validSlot(slot))
        return false;
    const Bytes h{header.cla, header.ins, header.p1, header.p2, header.p3};
    return m_elatec->ISO7816_exchangeTPDU(slot, h, command, response, sw);
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* command, Bytes* response,
                                  int& sw)
{
    if (!isOpen() || !validSlot(slot))
        return false;
    // Bit 0 says that Le is present and bit 1 carries secondFlag, so both together give 3.
    const uint8_t flags = uint8_t((header.hasLe ? 1 : 0) | (header.secondFlag ? 2 : 0));
    // The nine header bytes carry both lengths low byte first, unlike the reserved fields in
    // ISO7816_setCommSettings(): an lc of 0x0102 is sent as 02 01.
    const Bytes h{header.cla,
                  header.ins,
                  header.p1,
                  header.p2,
                  uint8_t(header.lc & 0xFF),
                  uint8_t(header.lc >> 8),
                  uint8_t(header.le & 0xFF),
                  uint8_t(header.le >> 8),
                  flags};
    return m_elatec->ISO7816_exchangeAPDU(slot, h, command, response, sw);
}

// Not offered for this reader: the call fails at once and rebootRequired keeps its value.
bool Driver::updateFirmware(const std::string&, bool&, const Progress&)
{
    return false;
}

} // namespace ElatecTWN

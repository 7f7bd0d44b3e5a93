/*
 * Offers the reader's own commands, such as field control, card polling, signals and maintenance,
 * over a shared CProtocolExt. Methods start a ClientCall from State, which ties the packet to the
 * reader's status, and either exchange or, where no answer is awaited, just send. Card polling can
 * be split: waitCard sends the request and checkCard receives the answer, at once or in a later
 * call. Other requests use the same packet, so results are copied out before returning.
 */
#include "CReader.h"

#include "ClientCall.h"
#include "Operation.h"

namespace nfc {

using detail::ClientCall;

// Reached through a pointer, so the const methods of CReader can still change the status and the
// poll duty.
struct CReader::State {
    CProtocolExt& packet;
    Status status = OK;
    uint32_t pollDuty = 100;

    ClientCall call() { return ClientCall(packet, status); }
    // A request without items whose answer carries nothing to read.
    bool simple(uint8_t operation, uint32_t timeoutMs) { return call().begin(operation).exchange(timeoutMs); }
    // A request without items whose answer is a text, returned with one
    // zero byte appended.
    bool text(uint8_t operation, uint8_t tag, uint32_t timeoutMs, std::string* out)
    {
        ClientCall c = call();
        if (!out)
            return c.reject();
        if (!c.begin(operation).exchange(timeoutMs) || !c.load(tag, out))
            return false;
        // The zero byte counts in the size: a three-character text comes back with size 4.
        out->push_back('\0');
        return true;
    }
};

// State holds a reference, which must be bound at creation; the braces do that and make_unique
// copies the result.
CReader::CReader(CProtocolExt& packet) : m_state(std::make_unique<State>(State{packet}))
{
}

CReader::~CReader()
{
    // This sends a request, so the packet and its transport must still be alive when the reader is
    // destroyed.
    powerOffField();
}

bool CReader::deactivateCard(uint32_t timeoutMs) const
{
    // The same time is sent to the reader and used for the exchange.
    return m_state->call().begin(Op::DEACTIVATE_CARD).add(Tag::TIMEOUT, timeoutMs).exchange(timeoutMs);
}

bool CReader::powerOffField() const
{
    return m_state->simple(Op::POWER_OFF_FIELD, 0);
}

bool CReader::powerOnField() const
{
    return m_state->simple(Op::POWER_ON_FIELD, 0);
}

bool CReader::resetField() const
{
    return m_state->simple(Op::RESET_FIELD, 0);
}

bool CReader::waitCard(uint32_t wantedTypes, std::string* uid, std::string* ats, uint32_t* cardType,
                       uint32_t timeoutMs, bool iso4Priority) const
{
    ClientCall c = m_state->call();
    // Checked before sending, so the reader does not start polling for a result that cannot be
    // returned.
    if (!uid || !ats || !cardType)
        return c.reject();
    if (!c.begin(Op::WAIT_CARD)
             .add(Tag::TIMEOUT, timeoutMs)
             .add(Tag::CARD_TYPE, wantedTypes)
             .add(Tag::ISO4_PRIOR, uint32_t(iso4Priority))
             .add(Tag::POLL_DUTY, m_state->pollDuty)
             .send())
        return false;
    // A pending wait also returns false; getLastError is what separates it from a failure.
    if (timeoutMs == WAIT_PENDING) {
        // The answer comes once a card is found; checkCard collects it.
        m_state->status = IN_PROGRESS;
        return false;
    }
    return checkCard(timeoutMs, uid, ats, cardType);
}

// Receives the answer to a waitCard request already sent; it sends nothing itself. cardType is
// filled first because it decides whether an ATS is looked for.
bool CReader::checkCard(uint32_t timeoutMs, std::string* uid, std::string* ats, uint32_t* cardType) const
{
    ClientCall c = m_state->call();
    if (!uid || !ats || !cardType)
        return c.reject();
    if (!c.receive(timeoutMs) || !c.load(Tag::CARD_TYPE, cardType))
        return false;
    // The result is ignored on purpose, so a missing ATS does not fail the call. ats then keeps
    // its former content; clear it beforehand if that matters.
    if (*cardType & CARD_ISO14443_4)
        m_state->packet.loadFromPacketBuf(Tag::ANSWER, ats); // a card left at layer 3 has none
    return c.load(Tag::CARD_UID, uid);
}

bool CReader::getReaderFWVersion(std::string* text) const
{
    return m_state->text(Op::FW_VERSION, Tag::VERSION, 0, text);
}

bool CReader::beep(uint16_t frequencyHz, uint16_t durationMs) const
{
    ClientCall c = m_state->call();
    // Refuses a zero frequency and durations outside 1 to 10000 ms before anything is sent.
    if (frequencyHz == 0 || durationMs < 1 || durationMs > 10000)
        return c.reject();
    return c.begin(Op::BEEP).add(Tag::BEEP_FREQUENCY, frequencyHz).add(Tag::BEEP_DURATION, durationMs).send();
}

bool CReader::highlightLeds(uint8_t mask) const
{
    return m_state->call().begin(Op::HIGHLIGHT_LEDS).add(Tag::LED_MASK, mask).send();
}

bool CReader::getStatistics(uint32_t* c1, uint32_t* c2, uint32_t* c3, uint32_t* c4, uint32_t* c5, uint32_t* c6,
                            uint32_t* c7) const
{
    ClientCall c = m_state->call();
    uint32_t* counters[] = {c1, c2, c3, c4, c5, c6, c7};
    for (uint32_t* counter : counters)
        if (!counter)
            return c.reject();
    if (!c.begin(Op::GET_STATISTICS).exchange(0))
        return false;
    // The seven counters have consecutive tags, so c3 is read from STATISTIC_1 + 2. If one is
    // missing the call fails, though the counters before it may already be written.
    uint8_t tag = Tag::STATISTIC_1;
    for (uint32_t* counter : counters)
        if (!c.load(tag++, counter))
            return false;
    return true;
}

Status CReader::getLastError() const
{
    return detail::lastError(m_state->packet, m_state->status);
}

// Only sends: unlike reboot, it does not wait for an answer.
bool CReader::invokeISP(uint32_t parameter) const
{
    return m_state->call().begin(Op::INVOKE_ISP).add(Tag::ISP_PARAMETER, parameter).send();
}

bool CReader::checkHardware() const
{
    return m_state->simple(Op::CHECK_HARDWARE, 5000);
}

bool CReader::storeCrypto1Key(uint32_t keyNumber, const std::string& key) const
{
    return m_state->call()
        .begin(Op::STORE_CRYPTO1_KEY)
        .add(Tag::KEY_NUMBER, keyNumber)
        .add(Tag::KEY_VALUE, key)
        .exchange(0);
}

bool CReader::lowPowerCardDetection(uint16_t timeMs) const
{
    return m_state->call().begin(Op::LOW_POWER_CARD_DETECTION).add(Tag::TIMEOUT, timeMs).exchange(0);
}

bool CReader::activateLayer4(std::string* ats) const
{
    ClientCall c = m_state->call();
    if (!ats)
        return c.reject();
    // The ATS is read only after a successful exchange; here, unlike in checkCard, its absence
    // fails the call.
    return c.begin(Op::ACTIVATE_LAYER4).exchange(0) && c.load(Tag::ANSWER, ats);
}

bool CReader::cancelOperation() const
{
    return m_state->call().begin(Op::CANCEL).send();
}

bool CReader::getReaderFWChecksum(std::string* text) const
{
    return m_state->text(Op::FW_CHECKSUM, Tag::CHECKSUM, 5000, text);
}

bool CReader::reboot() const
{
    return m_state->simple(Op::REBOOT, 0);
}

// Sends nothing; the value goes out as POLL_DUTY with the next waitCard, and a wait already
// running keeps the old one.
void CReader::setPollIntensivity(uint32_t dutyPercent) const
{
    m_state->pollDuty = dutyPercent;
}

} // namespace nfc

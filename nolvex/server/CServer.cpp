/*
 * Answers contactless reader requests one at a time. Each request goes from the transport into the
 * main packet object, its operation code indexes a constant handler table, and the handler reads
 * its items from that packet and adds its answer to it. All handlers share one operation state,
 * which holds the packet, the reader library and the hardware, and the hardware must have started
 * before any handler runs. An unfinished operation is dispatched repeatedly while a second packet
 * object watches for a newer request. The status item goes in last, just before the answer is
 * sent.
 */
#include "CServer.h"

#include <array>
#include <cstdio>

#include <zlib.h>

#include "Log.h"
#include "Operation.h"
#include "ReaderStartup.h"
#include "ServerOperation.h"
#include "hal/CFile.h"

#ifndef NOLVEX_SERVER_PROGRAM
// A build may define another path. The file at this path is what programChecksum reads.
#define NOLVEX_SERVER_PROGRAM "/usr/bin/orsine"
#endif

namespace nfc {
namespace {

// Bounds the wait for a complete request packet, so a client that stops halfway holds the server
// for a limited time.
constexpr uint32_t REQUEST_TIMEOUT_MS = 500;
constexpr char LIBRARY_VERSION[] = "1.2.2392";

Status libraryVersion(OperationState& s)
{
    // The length leaves out the terminating zero: the text has 8 characters, sizeof gives 9, and 8
    // bytes are sent.
    s.packet->addToPacket(Tag::VERSION, uint16_t(sizeof LIBRARY_VERSION - 1),
                          reinterpret_cast<const uint8_t*>(LIBRARY_VERSION));
    return OK;
}

Status cancel(OperationState&)
{
    // With nothing pending, a cancel is still answered, with the status CANCELLED.
    return CANCELLED;
}

// CRC-32 of the server program's file as eight hex digits; an empty text
// when the file cannot be opened or mapped.
Status programChecksum(OperationState& s)
{
    // Eight hex digits and the terminating zero; it stays empty unless the checksum is computed.
    char text[9] = {};
    hal::CFile file(NOLVEX_SERVER_PROGRAM);
    if (file.setMode(hal::CFile::MODE_READ) && file.open()) {
        const long size = file.getFileSize();
        // A size of zero or below takes the same path as a failed mapping, so nothing is mapped
        // and the text stays empty.
        void* bytes = size > 0 ? file.map(0, size_t(size), 1, 2) : hal::CFile::mapFailed();
        if (bytes != hal::CFile::mapFailed()) {
            // The inner call with a null buffer yields zlib's initial CRC value, and the outer
            // call runs over the whole file.
            const uLong crc = crc32_z(crc32_z(0, nullptr, 0), static_cast<const Bytef*>(bytes), size_t(size));
            // Leading zeros are kept, so a CRC of 0x1F becomes 0000001F and the length is 8 for
            // any value.
            std::snprintf(text, sizeof text, "%08X", unsigned(crc));
        }
    }
    // The item is added even without a checksum, then with length 0; the status is OK in both
    // cases, so a client must look at the length.
    s.packet->addToPacket(Tag::CHECKSUM, uint16_t(text[0] ? 8 : 0), reinterpret_cast<const uint8_t*>(text));
    return OK;
}

// Handler of each operation code; null: the operation is not offered.
constexpr std::array<Handler, Op::LAST + 1> makeTable()
{
    // The braces set every entry to null, and dispatch refuses a code whose entry stays null. A
    // new operation needs its line here.
    std::array<Handler, Op::LAST + 1> t{};
    t[Op::FW_VERSION] = libraryVersion;
    t[Op::WAIT_CARD] = handlers::waitCard;
    t[Op::DEACTIVATE_CARD] = handlers::waitRemoval;
    t[Op::BEEP] = handlers::beep;
    t[Op::HIGHLIGHT_LEDS] = handlers::highlightLeds;
    t[Op::POWER_ON_FIELD] = handlers::powerOnField;
    t[Op::POWER_OFF_FIELD] = handlers::powerOffField;
    t[Op::RESET_FIELD] = handlers::resetField;
    t[Op::CHECK_HARDWARE] = handlers::checkHardware;
    t[Op::STORE_CRYPTO1_KEY] = handlers::storeCrypto1Key;
    t[Op::LOW_POWER_CARD_DETECTION] = handlers::lowPowerCardDetection;
    t[Op::WAIT_CARDS] = handlers::waitCards;
    t[Op::ACTIVATE_CARD] = handlers::activateCard;
    t[Op::DEACTIVATE_LAST_CARD] = handlers::deactivateLastCard;
    t[Op::ACTIVATE_LAYER4] = handlers::activateLayer4;
    t[Op::CANCEL] = cancel;
    t[Op::FW_CHECKSUM] = programChecksum;
    t[Op::REBOOT] = handlers::reboot;
    t[Op::SAM_IS_PRESENT] = handlers::isSamPresent;
    t[Op::SAM_SEND_BYTES] = handlers::samSendBytes;
    t[Op::SAM_HOST_AUTH] = handlers::hostAuthOnClearKey;
    t[Op::PLUS_WRITE_PERSO] = handlers::plusWritePerso;
    t[Op::PLUS_COMMIT_PERSO] = handlers::plusCommitPerso;
    t[Op::PLUS_AUTH_SAM] = handlers::plusAuthSam;
    t[Op::PLUS_WRITE_VALUE] = handlers::plusWriteValue;
    t[Op::PLUS_READ_VALUE] = handlers::plusReadValue;
    t[Op::PLUS_INCREMENT] = handlers::plusIncrement;
    t[Op::PLUS_DECREMENT] = handlers::plusDecrement;
    t[Op::PLUS_RESTORE] = handlers::plusRestore;
    t[Op::PLUS_TRANSFER] = handlers::plusTransfer;
    t[Op::CLASSIC_AUTH_SAM] = handlers::classicAuthSam;
    t[Op::CLASSIC_AUTH_KEY] = handlers::classicAuthClearKey;
    t[Op::CLASSIC_AUTH_EEPROM] = handlers::classicAuthEeprom;
    t[Op::CLASSIC_WRITE_VALUE] = handlers::classicWriteValue;
    t[Op::CLASSIC_READ_VALUE] = handlers::classicReadValue;
    t[Op::CLASSIC_INCREMENT] = handlers::classicIncrement;
    t[Op::CLASSIC_DECREMENT] = handlers::classicDecrement;
    t[Op::CLASSIC_RESTORE] = handlers::classicRestore;
    t[Op::CLASSIC_TRANSFER] = handlers::classicTransfer;
    t[Op::ULTRALIGHT_WRITE] = handlers::ultralightWrite;
    t[Op::ULTRALIGHT_READ] = handlers::ultralightRead;
    t[Op::ULTRALIGHT_AUTH_SAM] = handlers::ultralightAuthSam;
    t[Op::EXCHANGE_TPDU] = handlers::exchangeTPDU;
    t[Op::WUPA] = handlers::wupa;
    t[Op::WUPB] = handlers::wupb;
    t[Op::RATS] = handlers::rats;
    t[Op::ATTRIB] = handlers::attrib;
    t[Op::PLUS_AUTH_KEY] = handlers::plusAuthKey;
    t[Op::PLUS_READ_DATA] = handlers::plusReadData;
    t[Op::PLUS_WRITE_DATA] = handlers::plusWriteData;
    t[Op::PLUS_PROXIMITY_CHECK] = handlers::plusProximityCheck;
    t[Op::SET_TYPE_A_REGISTERS] = handlers::setTypeARegisters;
    t[Op::SET_TYPE_B_REGISTERS] = handlers::setTypeBRegisters;
    t[Op::ULTRALIGHT_AUTH_KEY] = handlers::ultralightAuthKey;
    t[Op::SAM_CLOSE] = handlers::closeSam;
    t[Op::SRI_READ_BLOCKS] = handlers::sriReadBlocks;
    t[Op::SRI_WRITE_BLOCKS] = handlers::sriWriteBlocks;
    t[Op::TRANSPARENT_EXCHANGE] = handlers::transparentExchange;
    return t;
}

constexpr auto HANDLERS = makeTable();

// The operations of a Classic session authenticated with a SAM key: they
// run on the SAM logical channel the authentication chose; every other
// operation runs on channel 0.
constexpr std::array<bool, Op::LAST + 1> makeClassicSession()
{
    // Authentication with a SAM key is in the set because its handler chooses the channel itself.
    // Classic authentication with a clear or EEPROM key is not, so it starts from channel 0.
    std::array<bool, Op::LAST + 1> t{};
    for (uint8_t op : {Op::CLASSIC_AUTH_SAM, Op::CLASSIC_WRITE_VALUE, Op::CLASSIC_READ_VALUE, Op::CLASSIC_INCREMENT,
                       Op::CLASSIC_DECREMENT, Op::CLASSIC_RESTORE, Op::CLASSIC_TRANSFER})
        t[op] = true;
    return t;
}

constexpr auto CLASSIC_SESSION = makeClassicSession();

} // namespace

// The state is built from m_packet and is declared after it, so it is created later and destroyed
// earlier. Both packet objects use the same transport.
CServer::CServer(CTransport& transport, const std::string& devicePath)
    : m_transport(transport), m_packet(transport), m_peek(transport),
      m_state(std::make_unique<OperationState>(m_packet, devicePath))
{
}

// Defined here because the header merely declares OperationState, and unique_ptr needs the
// complete type to delete it.
CServer::~CServer() = default;

bool CServer::startHardware()
{
    // A failed start-up is tried again before the next request.
    m_state->ready = startReaderLibrary(m_state->hardware, m_state->readerLib);
    return m_state->ready;
}

Status CServer::dispatch()
{
    if (!m_state->ready && !startHardware())
        return HARDWARE_ERROR;
    uint8_t operation = 0;
    if (!m_packet.loadOperationFromPacket(&operation)) {
        logError("No 'Operation' tag is found in packet");
        return INVALID_PARAMETER;
    }
    // The range test must come first, since the table ends at Op::LAST and a larger code would
    // index past it.
    if (operation > Op::LAST || !HANDLERS[operation])
        return UNSUPPORTED_OPERATION;
    // This must precede the handler, so that a channel left by a Classic session does not carry
    // over into an unrelated operation.
    if (!CLASSIC_SESSION[operation])
        m_state->readerLib.set_sam_logical_channel(0);
    return HANDLERS[operation](*m_state);
}

void CServer::serve()
{
    if (!m_packet.recvPacket(nullptr, REQUEST_TIMEOUT_MS))
        return; // the client fails with RECEIVE_ERROR
    // Handlers read the request from this same object after the clear, so the clear must leave the
    // request items readable.
    m_packet.clearPacket();
    Status result = dispatch();
    // A pending operation runs again until it ends, unless a new request
    // arrives meanwhile: a cancel ends it, anything else takes its place and
    // is dispatched once, its own result handled like any other.
    while (result == IN_PROGRESS) {
        if (m_peek.peekPacket()) {
            m_packet.assign(m_peek);
            m_packet.clearPacket();
            result = dispatch();
            // Drops whatever the handler left in the packet, so a cancel is answered with the
            // status alone.
            if (result == CANCELLED)
                m_packet.clearPacket();
            continue;
        }
        // An unfinished round may already have added items, as waitCard does before layer-4
        // activation; without this clear they would pile up round after round.
        m_packet.clearPacket();
        result = dispatch();
    }
    // The handler wants nothing sent, so not even the status goes out.
    if (result == NO_ANSWER)
        return;
    m_packet.addToPacket(Tag::STATUS, uint32_t(result));
    m_packet.sendPacket();
}

} // namespace nfc

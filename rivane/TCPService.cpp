#include "TCPService.h"

#include "Clock.h"
#include "String.h"
#include "Version.h"

#include <cstdint>
#include <exception>
#include <limits>

namespace IPC::TCP {

namespace {

const char* const Layout = "UlvoDESv1";
constexpr size_t UidSize = 7;
constexpr const char* DateTimeFormat = "%F %T";

std::string dateText(const Date& date)
{
    return date.toString(DateTimeFormat);
}

std::string untilNul(const std::string& text)
{
    return text.substr(0, text.find('\0'));
}

UlvoDESv1::LogEntry logEntry(int64_t amount, const std::string& terminalID)
{
    UlvoDESv1::LogEntry entry;
    entry.setAmount(static_cast<int32_t>(amount));
    entry.setTerminalID(untilNul(terminalID));
    entry.setTimestamp(DateTime::currentDateTime());
    return entry;
}

} // namespace

const std::map<int, Service::Handler> Service::m_commandTable{
    {Protocol::Reset, &Service::handleResetCmd},
    {Protocol::Search, &Service::handleSearchCmd},
    {Protocol::Debit, &Service::handleDebitCmd},
    {Protocol::Credit, &Service::handleCreditCmd},
    {Protocol::GetInfo, &Service::handleGetInfoCmd},
    {Protocol::GetLogEntry, &Service::handleGetLogEntryCmd},
    {Protocol::Personalize, &Service::handlePersonalizeCmd},
    {Protocol::BlockCard, &Service::handleBlockCmd},
    {Protocol::GetVersion, &Service::handleGetVersionCmd},
    {Protocol::BeepBuzzer, &Service::handleBuzzerCmd},
    {Protocol::Format, &Service::handleFormatCmd},
};

Service::Service(const Config& config, RFID::Manager& manager)
    : MsgService("TCP"), m_config(config), m_manager(manager)
{
}

Service::~Service()
{
    stop();
    waitStop();
    // The engine outlives this service: its signals must not reach it.
    m_manager.cardAutoRead.disconnect(m_autoReadSlot);
    m_manager.cardRemoved.disconnect(m_removedSlot);
}

// --- engine events --------------------------------------------------------------

void Service::onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error>)
{
    sendMsg(CardRead{std::move(card)});
}

void Service::onRFIDCardRemoved(std::shared_ptr<NFC::Tag>)
{
    sendMsg(CardRemoved{});
}

void Service::onMessage(const CardRead& event)
{
    if (!event.card || event.card->name() != Layout) {
        log(Log::Debug, "Not an UlvoDESv1 card.");
        return;
    }
    log(Log::Debug, "Card Read!");
    m_card = std::make_shared<UlvoDESv1::Card>(*event.card);
    if (!m_client.connected())
        return;  // the frame would be lost
    try {
        Protocol::sendCardFoundResp(m_client, cardInfo());
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: %s", e.what());
    }
}

void Service::onMessage(const CardRemoved&)
{
    log(Log::Debug, "Card removed!");
    m_card.reset();
}

// --- listening and the client loop ----------------------------------------------

void Service::onStart()
{
    if (!m_autoReadSlot) {
        m_autoReadSlot = m_manager.cardAutoRead.connect_member(this, &Service::onRFIDCardAutoRead);
        m_removedSlot = m_manager.cardRemoved.connect_member(this, &Service::onRFIDCardRemoved);
    }
    listen();
}

void Service::onStop()
{
    m_server.close();
    m_listening = false;
}

bool Service::listen()
{
    const std::string address = m_config.localonly() ? "127.0.0.1" : TCPServer::ANY_ADDRESS;
    const auto port = static_cast<uint16_t>(m_config.listenPort());
    try {
        m_server.listen(port, address);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not listen on %s:%d: %s", address.c_str(), port, e.what());
        m_listening = false;
        m_listenFailedAt = Clock::monotonicMillis();
        return false;
    }
    m_listening = true;
    m_server.setTimeout(AcceptWaitMs);
    log(Log::Info, "Listening on %s:%d.", address.c_str(), port);
    log(Log::Info, "Waiting for clients to connect.");
    return true;
}

void Service::onIdle()
{
    if (!m_listening) {
        if (Clock::monotonicMillis() - m_listenFailedAt < RelistenPauseMs || !listen())
            return;
    }
    // A finite wait, so that a stop is seen even while no client comes.
    m_server.setTimeout(m_client.connected() ? 0 : AcceptWaitMs);
    TCPClient incoming;
    try {
        incoming = m_server.accept();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Accepting a client failed: %s", e.what());
        m_server.close();
        m_listening = false;
        m_listenFailedAt = Clock::monotonicMillis();
        return;
    }
    if (incoming.connected()) {
        if (m_client.connected()) {
            log(Log::Info, "Client disconnected.");
            m_client.close();
        }
        log(Log::Info, "Client connected from %s:%d", incoming.address().c_str(), incoming.port());
        incoming.setKeepAlive(true);
        incoming.setKeepAliveTime(60);
        incoming.setKeepAliveInterval(30);
        incoming.setKeepAliveProbes(1);
        // A read or a reply write waiting on this client gives way to a stop
        // and to a newer client at once.
        incoming.setInterrupt([this, newer = m_server.newerClient()] { return !isRunning() || newer(); });
        m_client = std::move(incoming);
    }
    if (m_client.connected())
        handleClient(m_client);
}

void Service::handleClient(TCPClient& client)
{
    Packet packet;
    if (Protocol::receive(client, packet)) {
        const auto it = m_commandTable.find(packet.opcode);
        if (it != m_commandTable.end())
            (this->*(it->second))(client, packet);
        else
            handleError(client, Error(Error::CommandNotSupported));
    }
    if (!client.connected())
        log(Log::Info, "Client disconnected.");
}

void Service::handleError(TCPClient& client, Error error)
{
    Protocol::Bytes uid(UidSize, 0);
    if (m_card)
        uid = String::fromHex(m_card->uidstr());
    Protocol::sendErrorResp(client, error.code(), uid);
    Log::print(Log::Error, String::format("[Rivane] ERROR: (%04x) %s", static_cast<unsigned>(error.code()) & 0xFF,
                                          error.str().c_str()));
}

// --- commands without a card ----------------------------------------------------

void Service::handleResetCmd(TCPClient&, const Packet&)
{
    log(Log::Info, "Received command 'Reset'.");
    m_manager.disableRF();
}

void Service::handleSearchCmd(TCPClient&, const Packet&)
{
    log(Log::Info, "Received command 'Search'.");
    m_manager.enableRF(true, 1, 0);
}

void Service::handleGetLogEntryCmd(TCPClient&, const Packet&) {}

void Service::handleGetVersionCmd(TCPClient& client, const Packet&)
{
    log(Log::Info, "Received command 'Get Version'.");
    Protocol::sendVersionResp(client, Rivane::Version);
}

void Service::handleBuzzerCmd(TCPClient& client, const Packet& packet)
{
    log(Log::Info, "Received command 'Beep Buzzer'.");
    int kind = 0;
    if (!Protocol::readBuzzerCmd(packet, kind)) {
        handleError(client, Error(Error::WrongCommandSize));
        return;
    }
    if (kind == 0)
        m_manager.beepOK();
    else
        m_manager.beepError();
}

// --- commands on the kept card --------------------------------------------------

Protocol::CardInfo Service::cardInfo() const
{
    Protocol::CardInfo info;
    info.uid = String::fromHex(m_card->uidstr());
    info.type = static_cast<int32_t>(m_card->type());
    info.passengerName = m_card->passengerName();
    info.studentSN = m_card->studentSN();
    info.expiryDate = m_card->expiryDate();
    info.balance = m_card->balance();
    info.blocked = m_card->blocked() ? 1 : 0;
    info.blockDate = m_card->blockDate();
    info.logSize = static_cast<uint16_t>(m_card->logSize());
    info.logCapacity = static_cast<uint16_t>(m_card->logCapacity());
    return info;
}

void Service::keep(const std::shared_ptr<RFID::Card>& card)
{
    m_card = card && card->name() == Layout ? std::make_shared<UlvoDESv1::Card>(*card) : nullptr;
}

bool Service::write(const UlvoDESv1::Card& changed)
{
    const auto written = m_manager.writeCard(changed.data(), "");
    if (!written)
        return false;
    keep(written);
    return true;
}

void Service::handleGetInfoCmd(TCPClient& client, const Packet&)
{
    log(Log::Info, "Received command 'Get Info'.");
    if (!m_card) {
        handleError(client, Error(Error::CardNotFound));
        return;
    }
    const double started = Clock::millis();
    Protocol::CardInfo info;
    try {
        info = cardInfo();
    } catch (const std::exception& e) {
        // A kept card always carries these keys; an incomplete one is no card.
        log(Log::Error, "ERROR: %s", e.what());
        handleError(client, Error(Error::CardNotFound));
        return;
    }
    log(Log::Info, "Tag ID            : %s", m_card->uidstr().c_str());
    log(Log::Info, "Credit            : %d", static_cast<int>(info.balance));
    log(Log::Info, "Passenger Type    : %s", info.type ? "Student" : "Adult");
    log(Log::Info, "Passenger Name    : %s", info.passengerName.c_str());
    log(Log::Info, "Student S/N       : %s", info.studentSN.c_str());
    log(Log::Info, "Expire Date       : %s", dateText(info.expiryDate).c_str());
    log(Log::Info, "Block Reason      : %d", info.blocked);
    log(Log::Info, "Block Date        : %s", dateText(info.blockDate).c_str());
    log(Log::Info, "Log size          : %d", info.logSize);
    log(Log::Info, "Log capacity      : %d", info.logCapacity);
    log(Log::Info, "Operation completed in %.2f msec", Clock::elapsedMillis(started));
    Protocol::sendCardInfoResp(client, info);
}

void Service::handleDebitCmd(TCPClient& client, const Packet& packet)
{
    log(Log::Info, "Received command 'Debit'.");
    if (!m_card) {
        handleError(client, Error(Error::CardNotFound));
        return;
    }
    DateTime timestamp;
    uint8_t tickets = 0;
    uint32_t value = 0;
    std::string terminalID;
    uint32_t routeID = 0;
    if (!Protocol::readDebitCmd(packet, timestamp, tickets, value, terminalID, routeID)) {
        handleError(client, Error(Error::WrongCommandSize));
        return;
    }
    log(Log::Info, "Timestamp         : %s", timestamp.toString(DateTimeFormat).c_str());
    log(Log::Info, "Number of tickets : %d", tickets);
    log(Log::Info, "Value per ticket  : %d", static_cast<int>(value));
    log(Log::Info, "Terminal ID       : %s", untilNul(terminalID).c_str());
    log(Log::Info, "Route ID          : 0x%04x", routeID);
    // In 64 bits: neither the product nor the difference may wrap around.
    const uint64_t amount = uint64_t(tickets) * value;
    const uint64_t balance = m_card->balance();
    if (amount > balance) {
        handleError(client, Error(Error::InsufficientBalance));
        return;
    }
    UlvoDESv1::Card changed(*m_card);
    changed.setBalance(static_cast<uint32_t>(balance - amount));
    changed.setLastLogEntry(logEntry(-static_cast<int64_t>(amount), terminalID));
    if (!write(changed)) {
        handleError(client, Error(Error::ValueFileWriteFailed));
        return;
    }
    Protocol::sendDebitOKResp(client);
}

void Service::handleCreditCmd(TCPClient& client, const Packet& packet)
{
    log(Log::Info, "Received command 'Credit'.");
    if (!m_card) {
        handleError(client, Error(Error::CardNotFound));
        return;
    }
    DateTime timestamp;
    Date expiry;
    uint32_t amount = 0;
    std::string terminalID;
    if (!Protocol::readCreditCmd(packet, timestamp, expiry, amount, terminalID)) {
        handleError(client, Error(Error::WrongCommandSize));
        return;
    }
    log(Log::Info, "Timestamp         : %s", timestamp.toString(DateTimeFormat).c_str());
    log(Log::Info, "Expiry Date       : %s", dateText(expiry).c_str());
    log(Log::Info, "Amount            : %d", static_cast<int>(amount));
    log(Log::Info, "Terminal ID       : %s", untilNul(terminalID).c_str());
    const uint64_t balance = uint64_t(m_card->balance()) + amount;
    if (balance > std::numeric_limits<uint32_t>::max()) {
        handleError(client, Error(Error::UpperCreditLimitExceeded));
        return;
    }
    UlvoDESv1::Card changed(*m_card);
    changed.setBalance(static_cast<uint32_t>(balance));
    changed.setLastLogEntry(logEntry(amount, terminalID));
    if (!write(changed)) {
        handleError(client, Error(Error::ValueFileWriteFailed));
        return;
    }
    Protocol::sendCreditOKResp(client);
}

void Service::handlePersonalizeCmd(TCPClient& client, const Packet& packet)
{
    log(Log::Info, "Received command 'Personalize'.");
    if (!m_card) {
        handleError(client, Error(Error::CardNotFound));
        return;
    }
    int cardType = 0;
    std::string name;
    std::string serial;
    Date expiry;
    if (!Protocol::readPersonalizeCmd(packet, cardType, name, serial, expiry)) {
        handleError(client, Error(Error::WrongCommandSize));
        return;
    }
    log(Log::Info, "Card Type         : %d", cardType);
    log(Log::Info, "Passenger Name    : %s", name.c_str());
    log(Log::Info, "Student Serial No : %s", serial.c_str());
    log(Log::Info, "Expiry Date       : %s", dateText(expiry).c_str());
    UlvoDESv1::Card changed(*m_card);
    changed.setPassengerName(name);
    changed.setStudentSN(serial);
    changed.setExpiryDate(expiry);
    if (!write(changed)) {
        handleError(client, Error(Error::DataFile1WriteFailed));
        return;
    }
    Protocol::sendPersonalizeOKResp(client);
}

void Service::handleBlockCmd(TCPClient& client, const Packet& packet)
{
    log(Log::Info, "Received command 'Block Card'.");
    if (!m_card) {
        handleError(client, Error(Error::CardNotFound));
        return;
    }
    Date date;
    int reason = 0;
    if (!Protocol::readBlockCmd(packet, date, reason)) {
        handleError(client, Error(Error::WrongCommandSize));
        return;
    }
    log(Log::Info, "Block Reason      : %d", reason);
    log(Log::Info, "Block Date        : %s", dateText(date).c_str());
    UlvoDESv1::Card changed(*m_card);
    changed.setBlocked(reason != 0);
    changed.setBlockDate(date);
    if (!write(changed)) {
        handleError(client, Error(Error::DataFile3WriteFailed));
        return;
    }
    Protocol::sendCreditOKResp(client);  // Block Card has no reply of its own
}

void Service::handleFormatCmd(TCPClient& client, const Packet&)
{
    log(Log::Info, "Received command 'Format'.");
    if (!m_card) {
        handleError(client, Error(Error::CardNotFound));
        return;
    }
    const auto created = m_manager.createCard(Layout, VariantMap());
    if (!created) {
        handleError(client, Error(Error::CreateApplicationFailed));
        return;
    }
    keep(created);
    Protocol::sendFormatOKResp(client);
}

} // namespace IPC::TCP

#pragma once
// Rivane's TCP interface: listens on the configured port, serves one client
// at a time with the binary card protocol and turns its commands into card
// manager calls on the kept card, the last UlvoDESv1 card the engine read
// automatically. The engine's auto-read and removal events come through the
// service's own queue, so the kept card and the client are used on the
// service's thread only.
#include "Cards/UlvoDESv1/Card.h"
#include "RFIDManager.h"
#include "MsgService.h"
#include "TCPClient.h"
#include "TCPConfig.h"
#include "TCPError.h"
#include "TCPProtocol.h"
#include "TCPServer.h"

#include <map>
#include <memory>
#include <string>

namespace IPC::TCP {

class Service : public MsgService<Service> {
public:
    // How long one accept waits while no client is connected, and the pause
    // before listening again after the socket failed.
    static constexpr int AcceptWaitMs = 500;
    static constexpr int RelistenPauseMs = 1000;

    Service(const Config& config, RFID::Manager& manager);
    ~Service() override;

    // Engine events handed to the service's thread.
    struct CardRead {
        std::shared_ptr<RFID::Card> card;
    };
    struct CardRemoved {};
    void onMessage(const CardRead& event);
    void onMessage(const CardRemoved& event);

    // Called by the manager's signals on the engine's thread.
    void onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error);
    void onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag);

private:
    using Packet = Protocol::Packet;
    using Handler = void (Service::*)(TCPClient&, const Packet&);

    void onStart() override;
    void onStop() override;
    void onIdle() override;

    bool listen();
    void handleClient(TCPClient& client);
    void handleError(TCPClient& client, Error error);

    void handleResetCmd(TCPClient& client, const Packet& packet);
    void handleSearchCmd(TCPClient& client, const Packet& packet);
    void handleDebitCmd(TCPClient& client, const Packet& packet);
    void handleCreditCmd(TCPClient& client, const Packet& packet);
    void handleGetInfoCmd(TCPClient& client, const Packet& packet);
    void handleGetLogEntryCmd(TCPClient& client, const Packet& packet);
    void handlePersonalizeCmd(TCPClient& client, const Packet& packet);
    void handleBlockCmd(TCPClient& client, const Packet& packet);
    void handleGetVersionCmd(TCPClient& client, const Packet& packet);
    void handleBuzzerCmd(TCPClient& client, const Packet& packet);
    void handleFormatCmd(TCPClient& client, const Packet& packet);

    Protocol::CardInfo cardInfo() const;
    // Writes the changed copy of the kept card; on success the card written
    // is kept, on failure the kept card stays as it was.
    bool write(const UlvoDESv1::Card& changed);
    // The card a write or create returned replaces the kept card.
    void keep(const std::shared_ptr<RFID::Card>& card);

    static const std::map<int, Handler> m_commandTable;

    const Config& m_config;
    RFID::Manager& m_manager;
    TCPServer m_server;
    TCPClient m_client;
    std::shared_ptr<UlvoDESv1::Card> m_card;
    bool m_listening = false;
    double m_listenFailedAt = 0;
    int m_autoReadSlot = 0;
    int m_removedSlot = 0;
};

} // namespace IPC::TCP

#pragma once
// The IO board on MQTT: a tree of board values (six settable nodes, device
// and service information and status), the retained "status" and "info"
// nodes, and one "event" message per board event.
#include "board/Manager.h"

#include "LambdaTree.h"
#include "Logger.h"
#include "MQTT/Client.h"
#include "Timer.h"

#include <atomic>
#include <memory>

namespace ulvo::Board {

class MqttAdaptor : public Board::Observer, public MQTT::Observer, public Logger {
public:
    using Result = LambdaTree::Result;

    MqttAdaptor(std::shared_ptr<Manager> manager, std::shared_ptr<MQTT::Client> client);

    void onStatusChanged() override;
    void onEvent(const LPCEvent& event) override;
    void onConnected() override;
    void onStarting() override;
    void onStopping() override;
    void onDisconnected() override {}

    // The settable nodes.
    Result audioGet();
    Result audioSet(const nlohmann::json& value);
    Result serialGet();
    Result serialSet(const nlohmann::json& value);
    Result gpioGet();
    Result gpioSet(const nlohmann::json& value);
    Result displayGet();
    Result displaySet(const nlohmann::json& value);
    Result lcdGet();
    Result lcdSet(const nlohmann::json& value);
    Result powerGet();
    Result powerSet(const nlohmann::json& value);

    // Request/response calls: (name, payload, id) -> reply text.
    std::string lcdEnable(const std::string&, const std::string& payload, const std::string&);
    std::string lcdDisable(const std::string&, const std::string& payload, const std::string&);
    std::string lcdClear(const std::string&, const std::string& payload, const std::string&);
    std::string ledOff(const std::string&, const std::string& payload, const std::string&);
    std::string ledColorSet(const std::string&, const std::string& payload, const std::string&);
    std::string ledPlay(const std::string&, const std::string& payload, const std::string&);
    std::string buzzerPlay(const std::string&, const std::string& payload, const std::string&);
    std::string ota(const std::string&, const std::string& payload, const std::string&);
    std::string powerReset(const std::string&, const std::string& payload, const std::string&);

    std::string lcdStoreFile(const std::string&, const std::string& payload, const std::string&);
    std::string lcdStoreBuffer(const std::string&, const std::string& payload, const std::string&);
    std::string lcdStore(const std::string&, const std::string& payload, const std::string&);
    std::string lcdDrawBitmap(const std::string&, const std::string& payload, const std::string&);
    std::string lcdDrawText(const std::string&, const std::string& payload, const std::string&);
    std::string lcdDraw(const std::string&, const std::string& payload, const std::string&);

    static constexpr size_t MaxDrawItems = 5;

    static std::string makeRpcResponse(ErrorCode code, const nlohmann::json& data = nullptr);

private:
    bool parseObject(const std::string& payload, nlohmann::json& j);
    bool parseArray(const std::string& payload, nlohmann::json& j);
    std::string lcdStoreOne(const std::string& payload, const char* source);
    bool batchStep(const std::string& reply);
    void subscribeCalls();
    std::string lcdSwitch(bool on);
    LambdaTree buildTree();
    void publishNode(const std::string& path);

    // The retained status again, on the refresh timer's thread: an event
    // comes on the board link's receive thread, which the status's board
    // requests need for their answers.
    static void refreshStatus(void* adaptor);

    std::shared_ptr<Manager> mManager;
    std::shared_ptr<MQTT::Client> mClient;
    std::atomic<bool> mService{false};
    // Last, so that it ends (and its thread is joined) before the rest goes.
    Timer mStatusRefresh{Timer::SingleShot, &MqttAdaptor::refreshStatus, this};
};

} // namespace ulvo::Board

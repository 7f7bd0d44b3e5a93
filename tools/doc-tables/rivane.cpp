#include "Config.h"
#include "MQTT/Schema.h"
#include "MQTTConfig.h"
#include "RFIDConfig.h"
#include "Rules.h"
#include "TCPConfig.h"

// Every section has its defaults in its default-made settings; the card
// reader's optional keys have theirs in their readers.
nlohmann::json doctables::rivane()
{
    const RFID::Config rfid;
    nlohmann::json rfidDefaults = rfid.toJson();
    rfidDefaults["rebootWaitMsec"] = rfid.rebootWaitMsec();
    rfidDefaults["samCommandsEnabled"] = rfid.samCommandsEnabled();
    rfidDefaults["samFilePath"] = rfid.samFilePath();
    return {{"rules", rulesJson(Config::fileTable().rules())},
            {"defaults",
             {{"mqtt", IPC::MQTT::Config().toJson()}, {"tcp", IPC::TCP::Config().toJson()}, {"rfid", rfidDefaults}}}};
}

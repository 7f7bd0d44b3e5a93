#pragma once
// What Rivane's MQTT interface sends and reads: one message (topic relative
// to the base topic, payload, QoS, retained flag) and the builders of every
// payload. Payloads are compact JSON with object members in ascending byte
// order of their keys; every message has QoS 0, and only the info, status
// and configuration messages are retained.
#include "Common/NFCTag.h"
#include "MQTT/Holdback.h"
#include "RFIDCard.h"
#include "RFIDError.h"
#include "RFIDInfo.h"
#include "RFIDManager.h"
#include "RFIDSAM.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace IPC::MQTT {

// A message with its topic relative to the base topic.
using Message = ::MQTT::Outgoing;

// Shown in place of a non-empty broker password.
inline constexpr const char* PasswordMask = "********";

// The payload text of a value: compact, keys sorted, UTF-8 as it is.
std::string toPayload(const nlohmann::json& value);
// How far a document may nest and how many values it may hold, tighter than
// the bounds every payload is read within (MQTT::readPayload): what a card
// can hold. `what` names the part of the payload that a refusal is about.
struct JsonBounds {
    int depth;     // deepest object or list; the payload itself is at 0
    size_t values; // values (numbers, texts, booleans, nulls) in all
    const char* what;
};

// An empty text gives null; anything else must be one JSON document
// (MQTT::PayloadError otherwise, naming only the position). A document beyond
// the bounds throws std::invalid_argument as soon as the parse meets it, so
// that a deep or large payload costs no more than its bounds.
nlohmann::json parseJson(std::string_view payload, const JsonBounds& bounds);

nlohmann::json cardToJson(const std::shared_ptr<RFID::Card>& card);
nlohmann::json infoToJson(const RFID::Info& info);
nlohmann::json statusToJson(const RFID::Manager::Status& status);

Message makeInfoMessage(const RFID::Info& info);
Message makeStatusMessage(const RFID::Manager::Status& status);
Message makeNFCTagMessage(const std::string& topic, const std::shared_ptr<NFC::Tag>& tag);
Message makeCardMessage(const std::string& topic, const std::shared_ptr<RFID::Card>& card, const RFID::Error& error);
Message makeSamMessage(const std::string& topic, const RFID::SAM::Info& info);
Message makeErrorMessage(const std::string& command, int code, const std::string& what);
Message makeErrorMessage(const std::string& command, const RFID::Error& error);
Message makeRPCResponseOK(const std::string& command, const std::string& id, const nlohmann::json& data);
Message makeRPCResponseError(const std::string& command, const std::string& id, int code, const std::string& what);
Message makeRPCResponseError(const std::string& command, const std::string& id, const RFID::Error& error);
Message makeProgressMessage(int percent, int minutes, int seconds);
// The mqtt section as published: a non-empty password shows as the mask.
nlohmann::json publishedConfig(const nlohmann::json& section);
Message makeConfigMessage(const nlohmann::json& section);

} // namespace IPC::MQTT

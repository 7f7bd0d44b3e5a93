#pragma once
// The card manager's error value: a code from a fixed table and an optional
// detail text that, when present, is the text shown.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace RFID {

class Error {
public:
    enum Code : int32_t {
        NoError = 0,
        DeviceIOError = 100,
        DeviceNotInitialized = 101,
        DeviceRFNotEnabled = 102,
        InvalidState = 103,
        RequestTimeout = 104,
        CardNotPresent = 200,
        UnknownCardTemplate = 201,
        CardReadWriteError = 202,
        // A command that changes the card got no answer: it may have been
        // carried out. Only reading the card tells.
        CardWriteOutcomeUnknown = 203,
        NoActiveSAM = 301,
        SAMError = 304,
        UnsupportedCommand = 305,
        InvalidParameter = 306,
        InvalidKeySize = 307,
        UnknownError = 900,
    };

    Error() = default;
    Error(Code code, const std::string& detail = std::string()) : m_code(code), m_detail(detail) {}
    virtual ~Error() = default;
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;

    Code code() const { return m_code; }
    const std::string& detail() const { return m_detail; }
    // An error is present.
    explicit operator bool() const { return m_code != NoError; }

    // The detail, else the code's fixed text, else "Unknown error".
    std::string what() const;
    // {"code": code, "what": the detail as stored}.
    nlohmann::json toJson() const;
    std::shared_ptr<Error> clone() const { return std::make_shared<Error>(*this); }

private:
    Code m_code = NoError;
    std::string m_detail;
};

} // namespace RFID

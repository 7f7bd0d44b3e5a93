#pragma once
// The last failure the reader recorded: which operation, a code (the reader
// uses -1 for all of its own) and a message.
#include <string>

namespace NFC {

class Error {
public:
    Error() = default;
    Error(std::string operation, int code, std::string text);

    const std::string& operation() const { return m_operation; }
    int code() const { return m_code; }
    const std::string& what() const { return m_text; }
    // A failure with a positive code (the reader's own -1 does not count).
    explicit operator bool() const { return m_code > 0; }

private:
    std::string m_operation;
    int m_code = 0;
    std::string m_text;
};

} // namespace NFC

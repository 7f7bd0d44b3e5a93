/*
 * Builds the failure record, moving its by-value strings into the members.
 */
#include "Common/NFCError.h"

#include <utility>

namespace NFC {

Error::Error(std::string operation, int code, std::string text)
    : m_operation(std::move(operation)), m_code(code), m_text(std::move(text))
{
}

} // namespace NFC

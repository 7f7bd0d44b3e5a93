/*
 * Finds a result code's name in a table indexed by the code, with a range check before the index
 * is used.
 */
#include "Types.h"

#include <array>

namespace ulvo::Savren::Types {

std::string errorCodeName(int code)
{
    static const std::array<const char*, 5> names = {"Success", "", "ConnectionTimeout", "AckNotRecieved",
                                                     "MalformedJson"};
    return code >= 0 && code < static_cast<int>(names.size()) ? names[static_cast<size_t>(code)] : "";
}

} // namespace ulvo::Savren::Types

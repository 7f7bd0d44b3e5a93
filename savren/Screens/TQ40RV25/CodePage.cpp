/*
 * Converts text to the screen's code page, then swaps out the separator byte, which the conversion
 * itself may produce.
 */
#include "Screens/TQ40RV25/CodePage.h"

#include <algorithm>

#include "helpers/Helpers.h"

namespace ulvo::Savren::Screens::TQ40RV25 {

std::string toCodePage(const std::string& text, uint32_t ibmCcsid)
{
    std::string bytes = ulvo::Dovrel::Helpers::utf8ToIbmCcsid(text, ibmCcsid);
    std::replace(bytes.begin(), bytes.end(), '\xB1', '\x80');
    return bytes;
}

} // namespace ulvo::Savren::Screens::TQ40RV25

#include "Screens/TQ40RV25/CodePage.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "String.h"

namespace ulvo::Savren::Screens::TQ40RV25 {

namespace {

// Interim conversion until the shared code-page helper is available.
std::string utf8ToIbmCcsid(const std::string& text, uint32_t ccsid)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> converter(
        ucnv_openCCSID(static_cast<int32_t>(ccsid), UCNV_IBM, &status), ucnv_close);
    if (status != U_ZERO_ERROR)
        throw std::invalid_argument(String::format("Failed to obtain codepage converter: %d\n", status));
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    std::string bytes(static_cast<size_t>(unicode.length()), '\0');
    char* target = bytes.data();
    const UChar* source = unicode.getBuffer();
    ucnv_fromUnicode(converter.get(), &target, bytes.data() + bytes.size(), &source, source + unicode.length(),
                     nullptr, true, &status);
    if (status != U_ZERO_ERROR)
        throw std::invalid_argument(String::format("Failed to convert char set: %d\n", status));
    bytes.resize(static_cast<size_t>(target - bytes.data()));
    std::replace(bytes.begin(), bytes.end(), '\x1A', '\x80');
    return bytes;
}

} // namespace

std::string toCodePage(const std::string& text, uint32_t ibmCcsid)
{
    std::string bytes = utf8ToIbmCcsid(text, ibmCcsid);
    std::replace(bytes.begin(), bytes.end(), '\xB1', '\x80');
    return bytes;
}

} // namespace ulvo::Savren::Screens::TQ40RV25

#pragma once
// Display text in the screen's code page.
#include <cstdint>
#include <string>

namespace ulvo::Savren::Screens::TQ40RV25 {

// UTF-8 text converted to the IBM CCSID. A converted 0xB1 (the field
// separator, "±" in code page 1253) becomes 128, the byte used for a missing
// character, so display text can never split a frame. Throws
// std::invalid_argument when the conversion fails.
std::string toCodePage(const std::string& text, uint32_t ibmCcsid);

} // namespace ulvo::Savren::Screens::TQ40RV25

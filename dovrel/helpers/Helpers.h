#pragma once
// Text helpers shared by the printer service and the screen manager:
// hexadecimal text to bytes and back, escaping and replacing inside text, and
// conversion of UTF-8 text to a printer's or screen's single-byte code page
// named by its IBM CCSID. This file and Helpers.cpp build on their own (ICU
// only), so that other programs can link them without the rest of Dovrel.
#include <cstdint>
#include <string>
#include <vector>

namespace ulvo::Dovrel {

class Helpers {
public:
    // Two digits per byte from the left; an odd count gets a "0" in front.
    // Each pair is read as strtol reads it (a pair starting with a non-digit
    // gives 0); nothing is reported for bad characters.
    static std::vector<uint8_t> hexToBytes(const std::string& hex);
    // Two lower-case digits per byte; with `spaced` each pair is followed by a blank.
    static std::string bytesToHex(const std::vector<uint8_t>& bytes, bool spaced);
    // Eight lower-case digits.
    static std::string bytesToHex(const uint32_t& value);

    // The text made printable for a log: control characters as C escapes
    // (\0 \a \b \t \n \v \f \r), quotes, ? and backslash after a backslash.
    static std::string escape(const std::string& text);
    // A backslash before every `c`; nothing else is escaped.
    static std::string escapeChar(const std::string& text, char c);
    // Non-overlapping replacement from the left; the inserted text is never
    // rescanned. An empty pattern leaves the text unchanged.
    static std::string strReplace(const std::string& text, const std::string& pattern,
                                  const std::string& replacement);
    // Non-overlapping occurrences from the left; 0 for an empty pattern.
    static int countOccurancesOfString(const std::string& text, const std::string& pattern);

    // True when the path itself is a symbolic link; std::invalid_argument
    // "lstat(%s) failed: [%d] %s" when its status cannot be read.
    static bool isSymlink(const std::string& path);
    // The link's text as stored (at most 1023 bytes); std::invalid_argument
    // "readlink(%s) failed: [%d] %s" when it cannot be read.
    static std::string readSymlink(const std::string& path);

    // UTF-8 text to the single-byte code page of the IBM CCSID. A character
    // the page lacks becomes byte 128. Throws std::invalid_argument
    // "Failed to obtain codepage converter: %d\n" for a CCSID ICU does not
    // know and "Failed to convert char set: %d\n" when conversion fails (also
    // when the result needs more bytes than the text has UTF-16 code units).
    static std::string utf8ToIbmCcsid(const std::string& utf8, uint32_t ccsid);
};

} // namespace ulvo::Dovrel

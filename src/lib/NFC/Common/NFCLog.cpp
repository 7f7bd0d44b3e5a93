/*
 * Formats the NFC layer's messages, frames and PDUs and hands them to the process log, each line
 * under its module's prefix. A line is written only while its module's bit is set in a mask shared
 * by all threads. Frame data pass through one hex helper, which masks them while the calling
 * thread is inside a SecretScope. PDU headers and status words are formatted apart from it and
 * stay readable.
 */
#include "Common/NFCLog.h"

#include "Log.h"
#include "String.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <string>
#include <utility>

namespace NFC::Log {

namespace {

// Modules whose lines are written; the level filter of the process log
// decides further.
std::atomic<unsigned> moduleMask{0xFF};

// Each prefix is padded to 12 characters so that the texts line up. A new module needs an entry
// here and a larger array size; without an entry its lines have no prefix.
constexpr std::array<std::pair<Module, const char*>, 6> prefixes{{
    {NFCReader, "[NFCReader] "},
    {NFCCrypto, "[NFCCrypto] "},
    {Card, "[Card]      "},
    {SAM, "[SAM]       "},
    {ISO7816, "[ISO7816]   "},
    {ISO14443, "[ISO14443]  "},
}};

const char* prefixOf(Module module)
{
    for (const auto& [m, prefix] : prefixes)
        if (m == module)
            return prefix;
    return "";
}

// A depth and not a flag, so that leaving an inner scope keeps the masking of the outer one.
thread_local int secretDepth = 0;

// Hex of the bytes; from `visible` on, or all of them inside a SecretScope, "**".
std::string hex(const std::vector<uint8_t>* bytes, size_t visible = SIZE_MAX)
{
    if (!bytes)
        return {};
    if (secretDepth > 0)
        visible = 0;
    if (visible >= bytes->size())
        return String::toHex(*bytes);
    // Five bytes with visible = 2 give four hex digits and 2 * (5 - 2) = 6 asterisks, so the text
    // keeps its true length.
    std::string text = String::toHex(std::vector<uint8_t>(bytes->begin(), bytes->begin() + visible));
    text.append(2 * (bytes->size() - visible), '*');
    return text;
}

} // namespace

void print(Module module, const char* format, ...)
{
    if ((moduleMask & module) == 0)
        return;
    // The prefix becomes part of the format string, so no prefix may contain a percent sign.
    const std::string full = std::string(prefixOf(module)) + format;
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    ::Log::vprint(::Log::Debug, full.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
}

void print(Module module, const std::string& text)
{
    if ((moduleMask & module) != 0)
        ::Log::print(::Log::Debug, std::string(prefixOf(module)) + text);
}

void enable(Module module)
{
    moduleMask |= module;
}

void disable(Module module)
{
    moduleMask &= ~unsigned(module);
}

unsigned mask()
{
    return moduleMask;
}

void outgoingPICC(const std::vector<uint8_t>& bytes, size_t visible)
{
    print(ISO14443, "> (% 3d) %s", static_cast<int>(bytes.size()), hex(&bytes, visible).c_str());
}

void incomingPICC(const std::vector<uint8_t>& bytes)
{
    print(ISO14443, "< (% 3d) %s", static_cast<int>(bytes.size()), hex(&bytes).c_str());
}

void outgoingPDU(const Driver::APDUHeader& header, const std::vector<uint8_t>* data)
{
    // Just the low bytes of lc and le are shown, so an le of 256 appears as 00.
    std::string text = String::format("%02X%02X%02X%02X%02X", header.cla, header.ins, header.p1,
                                      header.p2, header.lc & 0xFF);
    text += hex(data);
    if (header.hasLe)
        text += String::format("%02X", header.le & 0xFF);
    // Counts the five header bytes, the data and one Le byte: 16 data bytes with Le give 5 + 16 +
    // 1 = 22. The data count comes from the vector, not from header.lc.
    const int count = 5 + (data ? static_cast<int>(data->size()) : 0) + (header.hasLe ? 1 : 0);
    print(ISO7816, "> (% 3d) %s", count, text.c_str());
}

void outgoingPDU(const Driver::TPDUHeader& header, const std::vector<uint8_t>* data)
{
    const std::string text = String::format("%02X%02X%02X%02X%02X", header.cla, header.ins, header.p1,
                                            header.p2, header.p3) + hex(data);
    print(ISO7816, "> (% 3d) %s", 5 + (data ? static_cast<int>(data->size()) : 0), text.c_str());
}

void incomingPDU(const std::vector<uint8_t>* data, int sw)
{
    // The two extra bytes are the status word, which drivers keep out of the response: 8 data
    // bytes are logged as 10.
    const int count = (data ? static_cast<int>(data->size()) : 0) + 2;
    print(ISO7816, "< (% 3d) %s%04X", count, hex(data).c_str(), sw);
}

SecretScope::SecretScope()
{
    ++secretDepth;
}

SecretScope::~SecretScope()
{
    --secretDepth;
}

bool secretActive()
{
    return secretDepth > 0;
}

std::string dataHex(const std::vector<uint8_t>& bytes)
{
    return hex(&bytes);
}

} // namespace NFC::Log

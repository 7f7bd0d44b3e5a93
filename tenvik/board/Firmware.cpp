/*
 * Reads a board image file into memory and checks its header before the payload can go to the
 * board. open() takes the whole file as text, lets readHeader() try two offsets in turn, and
 * copies the payload only after one of them passes. The build text found in the header then
 * decides where the payload starts. The accessors report what the last header read left behind, so
 * they mean something only after open() returned true.
 */
#include "board/Firmware.h"
#include "RegularFile.h"

#include <sstream>

#include <array>
#include <cctype>
#include <fstream>

namespace ulvo::Board {

namespace {

constexpr size_t TEXT = 32;

// Puts the value together byte by byte, so the result does not depend on the host's byte order: 0C
// B1 DE C0 in the file gives 0xC0DEB10C.
uint32_t readLe32(std::istream& in)
{
    std::array<unsigned char, 4> b{};
    in.read(reinterpret_cast<char*>(b.data()), 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A NUL-padded text field: up to its first NUL or all 32 bytes.
std::string readText(std::istream& in)
{
    std::array<char, TEXT> b{};
    in.read(b.data(), TEXT);
    size_t length = 0;
    while (length < TEXT && b[length] != '\0')
        ++length;
    return std::string(b.data(), length);
}

} // namespace

Firmware::Firmware() : Logger("Board::Firmware") {}

bool Firmware::readHeader(std::istream& in)
{
    const uint32_t magic = readLe32(in);
    std::string text1 = readText(in);
    std::string text2 = readText(in);
    const uint32_t version = readLe32(in);
    std::string boardName = readText(in);
    const auto revision = int32_t(readLe32(in));
    std::string buildText = readText(in);
    // One check covers all seven reads, because a stream that has failed once ignores the reads
    // after it.
    if (!in) {
        log(Log::Debug, "Error parsing file.");
        return false;
    }
    // The fields are stored before the magic and build checks, so a rejected header still shows in
    // the accessors and in the debug lines.
    m_magic = magic;
    m_text1 = std::move(text1);
    m_text2 = std::move(text2);
    m_version = version;
    m_boardName = std::move(boardName);
    m_boardRevision = revision;
    m_buildText = std::move(buildText);
    if (m_magic != Magic) {
        log(Log::Debug, "Header is invalid (magic=0x%X)", m_magic);
        return false;
    }
    if (build() == Other) {
        log(Log::Debug, "Invalid build: %s", m_buildText.c_str());
        return false;
    }
    return true;
}

bool Firmware::open(const std::string& path)
{
    // Only a regular file of at most a RELEASE lead-in and the largest
    // image the link carries is read.
    const ::RegularFile::Contents file = ::RegularFile::read(path, size_t(ReleaseImageOffset) + MaxImageSize);
    if (!file || file.text.empty()) {
        const std::string why = file ? "'" + path + "' is empty" : file.problem;
        log(Log::Warning, "Could not open firmware file: %s", why.c_str());
        return false;
    }
    std::istringstream in(file.text);
    log(Log::Debug, "Seeking valid header @ 0x100 (OTA).");
    in.seekg(OtaHeaderOffset);
    if (!readHeader(in)) {
        // A header read that ran past the end leaves the fail bit set, and seekg() would then do
        // nothing.
        in.clear();
        log(Log::Debug, "Seeking valid header @ 0x3100 (RELEASE).");
        in.seekg(ReleaseHeaderOffset);
        if (!readHeader(in)) {
            log(Log::Debug, "Could not find valid header");
            return false;
        }
    }
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff fileSize = in.tellg();
    const std::streamoff offset = build() == RELEASE ? ReleaseImageOffset : 0;
    if (fileSize <= offset) {
        // A RELEASE file must hold something beyond its 0x3000-byte lead-in.
        log(Log::Debug, "No firmware after offset 0x%llX (file size %lld).", (long long)offset, (long long)fileSize);
        m_data.clear();
        return false;
    }
    const auto size = size_t(fileSize - offset);
    log(Log::Debug, "Valid header found. Reading firmware (size=%d).", int(size));
    m_data.assign(size, 0);
    in.seekg(offset);
    in.read(reinterpret_cast<char*>(m_data.data()), std::streamsize(size));
    if (size_t(in.gcount()) != size) {
        m_data.clear();
        return false;
    }
    m_path = path;
    return true;
}

Firmware::Build Firmware::build() const
{
    if (m_buildText == "OTA")
        return OTA;
    if (m_buildText == "RELEASE")
        return RELEASE;
    return Other;
}

std::string Firmware::board() const
{
    return m_boardName + "-R" + std::to_string(m_boardRevision);
}

// Drops the first 'v' and all dots, then reads digits up to the first other character. "v1.2.3"
// becomes 123; text without leading digits gives 0. Only results up to 255 survive the cast
// unchanged.
uint8_t Firmware::strToVersion(const std::string& text)
{
    std::string digits = text;
    if (const size_t v = digits.find('v'); v != std::string::npos)
        digits.erase(v, 1);
    std::erase(digits, '.');
    unsigned long long number = 0;
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        number = number * 10 + unsigned(c - '0');
    }
    return uint8_t(number);
}

std::string Firmware::versionToStr(uint8_t version)
{
    // The last two decimal digits become the minor parts: 123 gives 1, 12 % 10 = 2 and 3, while 7
    // gives "0.0.7".
    return std::to_string(version / 100) + "." + std::to_string(version / 10 % 10) + "." +
           std::to_string(version % 10);
}

} // namespace ulvo::Board

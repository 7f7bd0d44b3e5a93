#pragma once
// An IO-board firmware image on disk: the 140-byte header at offset 0x100 of
// the application image (file offset 0x100 for an OTA file, 0x3100 for a
// RELEASE file) and the payload that goes to the board.
#include "Logger.h"

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace ulvo::Board {

class Firmware : public Logger {
public:
    enum Build { OTA = 0, RELEASE = 1, Other = 2 };

    static constexpr uint32_t Magic = 0xC0DEB10C;
    static constexpr std::streamoff OtaHeaderOffset = 0x100;
    static constexpr std::streamoff ReleaseImageOffset = 0x3000;
    static constexpr std::streamoff ReleaseHeaderOffset = ReleaseImageOffset + OtaHeaderOffset;
    static constexpr size_t HeaderSize = 140;
    // The largest image the board link carries: 65535 segments of 128 bytes.
    static constexpr size_t MaxImageSize = size_t(128) * 65535;

    Firmware();

    // Finds the header and reads the payload; false (with a debug line) when
    // the file is missing, has no valid header or is too short.
    bool open(const std::string& path);
    // Reads the header at the stream's position and validates it.
    bool readHeader(std::istream& in);

    uint8_t version() const { return uint8_t(m_version); }
    Build build() const;
    // Board name, "-R", revision: "ABC-R2".
    std::string board() const;
    const std::vector<uint8_t>& data() const { return m_data; }
    const std::string& path() const { return m_path; }
    uint32_t magic() const { return m_magic; }
    int32_t boardRevision() const { return m_boardRevision; }
    const std::string& boardName() const { return m_boardName; }
    const std::string& buildText() const { return m_buildText; }

    // "1.2.3" or "v1.2.3" to 123 (low 8 bits); 123 to "1.2.3".
    static uint8_t strToVersion(const std::string& text);
    static std::string versionToStr(uint8_t version);

private:
    std::string m_path;
    std::vector<uint8_t> m_data;
    uint32_t m_magic = 0;
    uint32_t m_version = 0;
    int32_t m_boardRevision = 0;
    std::string m_text1;
    std::string m_text2;
    std::string m_boardName;
    std::string m_buildText;
};

} // namespace ulvo::Board

#pragma once
// Writes test PNGs without ImageMagick, whose policy refuses the tallest ones.
#include <cstdint>
#include <fstream>
#include <string>

#include <zlib.h>

namespace dovreltest {

// A valid 8-bit grey PNG, all black, of any size (ImageMagick's policy
// refuses the tallest ones).
inline void writeBlackPng(const std::string& path, uint32_t width, uint32_t height)
{
    std::string out("\x89PNG\r\n\x1a\n", 8);
    auto be32 = [](std::string& s, uint32_t v) {
        for (int i = 3; i >= 0; --i)
            s += char(v >> (8 * i));
    };
    auto chunk = [&](const char* type, const std::string& data) {
        be32(out, uint32_t(data.size()));
        const std::string body = type + data;
        out += body;
        be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    };
    std::string ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    const std::string raw(size_t(width + 1) * height, '\0');  // filter 0, black pixels
    uLongf size = compressBound(uLong(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
    packed.resize(size);
    chunk("IHDR", ihdr);
    chunk("IDAT", packed);
    chunk("IEND", "");
    std::ofstream(path, std::ios::binary) << out;
}

} // namespace dovreltest

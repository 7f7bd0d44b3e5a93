#pragma once
// Reading image files into 8-bit RGB pixels, over stb_image. Only regular
// files up to kMaxFileBytes are read (checked on the opened descriptor, so a
// FIFO or device never blocks), and only images up to kMaxWidth × kMaxHeight
// pixels are decoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::imagefile {

constexpr size_t kMaxFileBytes = 8u << 20;
constexpr int kMaxWidth = 4096;
constexpr int kMaxHeight = 32768;

enum class Result {
    Ok,
    Unreadable,  // cannot be opened or read, not a regular file, or too large
    BadImage,    // not of the format, damaged, or more pixels than allowed
    NoMemory,
};

// Three bytes per pixel (red, green, blue); row r starts at r × stride.
struct RgbImage {
    int width = 0;
    int height = 0;
    size_t stride = 0;
    std::vector<uint8_t> pixels;
};

// The whole content of a regular file of at most kMaxFileBytes.
Result readFile(const std::string& path, std::vector<uint8_t>& content);

// Rows top first, stride 3 × width. Grey, palette and 16-bit images are
// converted; alpha is laid on white.
Result readPng(const std::string& path, RgbImage& image);

// Rows in the order the file stores them (bottom row first in an ordinary
// file, top row first in a top-down one), each padded to a multiple of 4 bytes.
Result readBmp(const std::string& path, RgbImage& image);

} // namespace platform::imagefile

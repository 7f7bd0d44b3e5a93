#pragma once
// Reading image files into 8-bit RGB pixels, over stb_image. Only regular
// files up to kMaxFileBytes are read (checked on the opened descriptor, so a
// FIFO or device never blocks), and only images up to kMaxWidth × kMaxHeight
// pixels, or the smaller limits a caller gives, are decoded: the size is
// checked in the file's header first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::imagefile {

constexpr size_t kMaxFileBytes = 8u << 20;
constexpr int kMaxWidth = 4096;
constexpr int kMaxHeight = 32768;

// The largest image a caller can use; never more than kMaxWidth × kMaxHeight.
struct Limits {
    int maxWidth = kMaxWidth;
    int maxHeight = kMaxHeight;
};

enum class Result {
    Ok,
    Unreadable,  // cannot be opened or read, not a regular file, or too large
    BadImage,    // not of the format, damaged, or larger than allowed
    NoMemory,
};

// Three bytes per pixel (red, green, blue), read row by row through row(r).
// The pixels stay in the decoder's own buffer: no copy of the picture.
class RgbImage {
public:
    RgbImage() = default;
    RgbImage(RgbImage&&) noexcept;
    RgbImage& operator=(RgbImage&&) noexcept;
    ~RgbImage();

    int width() const { return mWidth; }
    int height() const { return mHeight; }
    const uint8_t* row(int r) const { return mPixels + size_t(mBottomUp ? mHeight - 1 - r : r) * mStride; }

private:
    friend Result readPng(const std::string&, RgbImage&, const Limits&);
    friend Result readBmp(const std::string&, RgbImage&, const Limits&);
    void release();

    int mWidth = 0;
    int mHeight = 0;
    size_t mStride = 0;
    bool mBottomUp = false;  // row(0) is the last row of the buffer
    uint8_t* mPixels = nullptr;
};

// The whole content of a regular file of at most kMaxFileBytes.
Result readFile(const std::string& path, std::vector<uint8_t>& content);

// Rows top first. Grey, palette and 16-bit images are
// converted; alpha is laid on white.
Result readPng(const std::string& path, RgbImage& image, const Limits& limits = {});

// Rows in the order the file stores them: bottom row first in an ordinary
// file, top row first in a top-down one.
Result readBmp(const std::string& path, RgbImage& image, const Limits& limits = {});

} // namespace platform::imagefile

#include "Image.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "ImageFile.h"

namespace ulvo::Dovrel {

namespace {

namespace file = platform::imagefile;

// A decimal number right after the last `mark` of the text; -1 without one.
long numberAfterLast(const std::string& text, char mark)
{
    const size_t at = text.rfind(mark);
    if (at == std::string::npos)
        return -1;
    return std::strtol(text.c_str() + at + 1, nullptr, 10);
}

int openRaw(const std::string& path, Image& image, const file::Limits& limits)
{
    std::vector<uint8_t> content;
    switch (file::readFile(path, content)) {
    case file::Result::Ok: break;
    case file::Result::NoMemory: return -3;
    default: return -1;
    }
    // The size is in the file's own name: a folder named "tmp_x3" says nothing.
    const std::string name = path.substr(path.rfind('/') + 1);
    const long width = numberAfterLast(name, '_');
    const long height = numberAfterLast(name, 'x');
    if (width <= 0 || height <= 0 || width > std::min(limits.maxWidth, file::kMaxWidth) ||
        height > std::min(limits.maxHeight, file::kMaxHeight))
        return -2;
    // The printing path takes width × height / 8 bytes from it.
    if (content.size() < size_t(width) * size_t(height) / 8)
        return -4;
    image.width = int32_t(width);
    image.height = int32_t(height);
    image.bits = std::move(content);
    return 0;
}

// Packs rows of RGB pixels into the raster; `black` decides per pixel.
template <typename Black>
int pack(const file::RgbImage& rgb, Image& image, Black black)
{
    const size_t rowBytes = (size_t(rgb.width()) + 7) / 8;
    try {
        image.bits.assign(rowBytes * size_t(rgb.height()), 0);
    } catch (const std::bad_alloc&) {
        return -3;
    }
    for (int y = 0; y < rgb.height(); ++y) {
        const uint8_t* pixel = rgb.row(y);
        uint8_t* row = image.bits.data() + size_t(y) * rowBytes;
        for (int x = 0; x < rgb.width(); ++x, pixel += 3) {
            if (black(pixel))
                row[x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    }
    image.width = rgb.width();
    image.height = rgb.height();
    return 0;
}

// Reads the file with `read` and packs it; a reader's failure gives `failed`.
template <typename Black>
int openDecoded(file::Result (*read)(const std::string&, file::RgbImage&, const file::Limits&), int failed,
                const std::string& path, const file::Limits& limits, Image& image, Black black)
{
    file::RgbImage rgb;
    switch (read(path, rgb, limits)) {
    case file::Result::Ok: return pack(rgb, image, black);
    case file::Result::NoMemory: return -3;
    default: return failed;
    }
}

int openPng(const std::string& path, const file::Limits& limits, Image& image)
{
    return openDecoded(file::readPng, -2, path, limits, image, [](const uint8_t* p) {
        const int grey = int(p[0] * 0.2126 + p[1] * 0.7152 + p[2] * 0.0722 + 0.5);
        return grey < 128;
    });
}

// No weighting of the colours: red alone decides.
int openBmp(const std::string& path, const file::Limits& limits, Image& image)
{
    return openDecoded(file::readBmp, -1, path, limits, image, [](const uint8_t* p) { return p[0] < 128; });
}

} // namespace

int Image_open(const std::string& path, Image& image, int maxWidth)
{
    const file::Limits limits{std::min(maxWidth, file::kMaxWidth), file::kMaxHeight};
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return -1;
    const std::string extension = path.substr(dot + 1);
    if (extension.find("bin") != std::string::npos)
        return openRaw(path, image, limits);
    if (extension.find("png") != std::string::npos)
        return openPng(path, limits, image);
    if (extension.find("bmp") != std::string::npos)
        return openBmp(path, limits, image);
    return -1;
}

void Image_close(Image& image)
{
    image.bits.clear();
    image.bits.shrink_to_fit();
    image.width = 0;
    image.height = 0;
}

} // namespace ulvo::Dovrel

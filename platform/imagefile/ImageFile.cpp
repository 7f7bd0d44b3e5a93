/*
 * Turns PNG and BMP files into RgbImage pixels by a fixed path: load the whole file, compare its
 * magic bytes, check the size in its header, decode, then move the buffer into the caller's image.
 * A step that fails returns early, and the image is assigned only at the end, so a failed read
 * leaves the caller's old picture in place. The pixel buffer is owned by StbPixels first and by
 * RgbImage afterwards; both give it back through stbi_image_free.
 */
#include "ImageFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb_image.h>

namespace platform::imagefile {

namespace {

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct StbFree {
    void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};
using StbPixels = std::unique_ptr<stbi_uc, StbFree>;

bool startsWith(const std::vector<uint8_t>& content, const char* magic, size_t length)
{
    // The length test comes first, so memcmp never reads past the end of a short file.
    return content.size() >= length && std::memcmp(content.data(), magic, length) == 0;
}

// Header check before decoding, so that a small file cannot ask for a huge image.
bool sizeAllowed(const std::vector<uint8_t>& content, const Limits& limits)
{
    int width = 0, height = 0, components = 0;
    if (content.size() > size_t(INT32_MAX)
        || !stbi_info_from_memory(content.data(), int(content.size()), &width, &height, &components))
        return false;
    // stb_image reports a top-down BMP's height as the file holds it: negative.
    if (height < 0 && height > -kMaxHeight - 1)
        height = -height;
    // Limits above the hard caps have no effect: a maxWidth of 10000 still stops at 4096. A height
    // below -32768 was left negative above and is refused here.
    return width > 0 && height > 0 && width <= std::min(limits.maxWidth, kMaxWidth) &&
           height <= std::min(limits.maxHeight, kMaxHeight);
}

// Call only after sizeAllowed, which proves that the content size fits an int. The failure is
// written only when the result is null.
StbPixels decode(const std::vector<uint8_t>& content, int channels, int& width, int& height, Result& failure)
{
    int components = 0;
    StbPixels pixels(
        stbi_load_from_memory(content.data(), int(content.size()), &width, &height, &components, channels));
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        failure = reason && std::strcmp(reason, "outofmem") == 0 ? Result::NoMemory : Result::BadImage;
    }
    return pixels;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    // Bytes 28 00 00 00 (hex) give 40 on a host of either byte order. The caller makes sure that
    // at + 3 is inside the content.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A BMP's rows are stored bottom row first unless its height is negative.
bool storedTopDown(const std::vector<uint8_t>& content)
{
    // The height field read below occupies bytes 22 to 25.
    if (content.size() < 26)
        return false;
    const uint32_t headerSize = le32(content, 14);
    if (headerSize == 12)  // OS/2 core header: unsigned 16-bit height, always bottom-up
        return false;
    // A stored FFFFFF9C reads as -100, so that file is top-down.
    return int32_t(le32(content, 22)) < 0;
}

} // namespace

Result readFile(const std::string& path, std::vector<uint8_t>& content)
{
    // Non-blocking, so that opening a FIFO without a writer returns at once.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0)
        return Result::Unreadable;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0
        || uint64_t(info.st_size) > kMaxFileBytes)
        return Result::Unreadable;
    try {
        content.resize(size_t(info.st_size));
    } catch (const std::bad_alloc&) {
        return Result::NoMemory;
    }
    size_t done = 0;
    // One read may return less than asked for. A file that grew since fstat is cut at the size
    // seen then.
    while (done < content.size()) {
        const ssize_t n = ::read(file.fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // A file that shrank while being read is taken as it now is.
    content.resize(done);
    return Result::Ok;
}

// The members' default values apply first, so the release inside the assignment finds a null
// pointer.
RgbImage::RgbImage(RgbImage&& other) noexcept { *this = std::move(other); }

RgbImage& RgbImage::operator=(RgbImage&& other) noexcept
{
    // Without this test a self-move would free its own picture.
    if (this != &other) {
        release();
        mWidth = other.mWidth;
        mHeight = other.mHeight;
        mStride = other.mStride;
        mBottomUp = other.mBottomUp;
        mPixels = other.mPixels;
        other.mPixels = nullptr;
        other.mWidth = other.mHeight = 0;
    }
    return *this;
}

RgbImage::~RgbImage() { release(); }

void RgbImage::release()
{
    stbi_image_free(mPixels);
    mPixels = nullptr;
}

Result readPng(const std::string& path, RgbImage& image, const Limits& limits)
{
    std::vector<uint8_t> content;
    if (Result r = readFile(path, content); r != Result::Ok)
        return r;
    if (!startsWith(content, "\x89PNG\r\n\x1a\n", 8) || !sizeAllowed(content, limits))
        return Result::BadImage;

    int width = 0, height = 0;
    Result failure = Result::Ok;
    StbPixels rgba = decode(content, 4, width, height, failure);
    if (!rgba)
        return failure;
    // Alpha laid on white, packed to RGB in place (the write never passes the read).
    const size_t pixels = size_t(width) * size_t(height);
    const stbi_uc* in = rgba.get();
    uint8_t* out = rgba.get();
    for (size_t i = 0; i < pixels; ++i, in += 4) {
        // Rounded to nearest: a value of 100 at alpha 128 gives (12800 + 32385 + 127) / 255 = 177.
        const unsigned alpha = in[3];
        for (int c = 0; c < 3; ++c)
            *out++ = uint8_t((in[c] * alpha + 255 * (255 - alpha) + 127) / 255);
    }
    RgbImage decoded;
    decoded.mWidth = width;
    decoded.mHeight = height;
    decoded.mStride = size_t(width) * 3;
    decoded.mPixels = rgba.release();
    image = std::move(decoded);
    return Result::Ok;
}

// No rows are moved: with mBottomUp set and a height of 3, row(0) is the buffer's third row.
Result readBmp(const std::string& path, RgbImage& image, const Limits& limits)
{
    std::vector<uint8_t> content;
    if (Result r = readFile(path, content); r != Result::Ok)
        return r;
    if (!startsWith(content, "BM", 2) || !sizeAllowed(content, limits))
        return Result::BadImage;

    int width = 0, height = 0;
    Result failure = Result::Ok;
    StbPixels rgb = decode(content, 3, width, height, failure);
    if (!rgb)
        return failure;
    RgbImage decoded;
    decoded.mWidth = width;
    decoded.mHeight = height;
    decoded.mStride = size_t(width) * 3;
    // stb_image hands rows top first; read them back in the file's order.
    decoded.mBottomUp = !storedTopDown(content);
    decoded.mPixels = rgb.release();
    image = std::move(decoded);
    return Result::Ok;
}

} // namespace platform::imagefile

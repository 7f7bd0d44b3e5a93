#pragma once
// Image files to the 1-bit raster the printers print: one bit a pixel, 1 black,
// each row starting on a byte boundary ((width + 7) / 8 bytes), leftmost pixel
// in the most significant bit, rows without padding.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ulvo::Dovrel {

struct Image {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bits;
};

// The format follows the text after the path's last ".": containing "bin" a
// raw raster named like logo_384x120.bin, "png" a PNG (grey below 128 by
// Rec. 709 luma is black), "bmp" a BMP (red below 128 is black, rows in the
// file's order). Only regular files up to 8 MiB are read, images up to
// 4096 × 32768 pixels and no wider than `maxWidth` (the printer's dots): the
// size is checked in the file's header (or name) before anything is decoded.
// Returns 0 when `image` is filled; otherwise -1 for an unusable name,
// unknown format or unreadable file, or a damaged or oversized BMP, -2 for a
// damaged or oversized PNG or a raw name without its size or with too large
// a one, -3 without memory, -4 for a raw file shorter than width × height / 8
// bytes.
int Image_open(const std::string& path, Image& image, int maxWidth = std::numeric_limits<int>::max());
void Image_close(Image& image);

} // namespace ulvo::Dovrel

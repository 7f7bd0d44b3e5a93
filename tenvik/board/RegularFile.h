#pragma once
// Reads a file given by a client whole, but only a regular file of bounded
// size: a FIFO or device node would block the reader or never end.
#include <cstdint>
#include <string>
#include <vector>

namespace ulvo::Board {

// False (with `out` empty) when the path cannot be opened, is not a regular
// file, or is larger than maxSize bytes.
bool readRegularFile(const std::string& path, size_t maxSize, std::vector<uint8_t>& out);

} // namespace ulvo::Board

#pragma once
// Reads a file given by a client whole, but only a regular file of bounded
// size: a FIFO or device node would block the reader or never end, and a
// file whose size says nothing (procfs reports 0 for files it fills on
// reading) cannot be taken at its word.
#include <cstdint>
#include <string>
#include <vector>

namespace ulvo::Board {

// False (with `out` empty) when the path cannot be opened, is not a regular
// file, is empty or larger than maxSize bytes, or does not yield the bytes
// its size promises.
bool readRegularFile(const std::string& path, size_t maxSize, std::vector<uint8_t>& out);

} // namespace ulvo::Board

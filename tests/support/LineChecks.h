#pragma once
// Small helpers for tests of transfers over a serial line.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <termios.h>

namespace testsupport {

// n bytes of every value, the same for the same seed.
inline std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(gen() & 0xFF);
    return s;
}

// The line's modes, framing, speed and read timeout are as before.
inline void expectSameLineSettings(const termios& before, const termios& now)
{
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    EXPECT_EQ(now.c_oflag, before.c_oflag);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&before));
    EXPECT_EQ(now.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(now.c_cc[VTIME], before.c_cc[VTIME]);
}

} // namespace testsupport

#pragma once
// The terminal's random source (getrandom).
#include <cstddef>
#include <string>

namespace hal {

class CRandom {
public:
    bool open();
    // Fills text with count random bytes.
    bool get(std::string* text, size_t count);

private:
    bool m_opened = false;
};

} // namespace hal

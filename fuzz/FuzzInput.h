#pragma once
// Takes a fuzz input apart: small numbers from its front, the rest as bytes
// or text. Running out of input gives zeros and empty pieces, never a read
// past the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    size_t left() const { return m_size - m_at; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // A number in [0, bound) from one or two bytes.
    unsigned below(unsigned bound)
    {
        if (bound == 0)
            return 0;
        const unsigned raw = bound > 256 ? unsigned(byte()) << 8 | byte() : byte();
        return raw % bound;
    }
    std::vector<uint8_t> bytes(size_t count)
    {
        const size_t n = count < left() ? count : left();
        std::vector<uint8_t> out(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(left()); }
    std::string text(size_t count)
    {
        const std::vector<uint8_t> b = bytes(count);
        return std::string(b.begin(), b.end());
    }
    std::string restText() { return text(left()); }
    // The input up to the next newline (dropped) or its end.
    std::string line()
    {
        std::string out;
        while (m_at < m_size && m_data[m_at] != '\n')
            out.push_back(char(m_data[m_at++]));
        if (m_at < m_size)
            ++m_at;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// A failed property: reported and ended at once, as a sanitizer would, so
// that the engine keeps the input and the replay fails.
[[noreturn]] void fail(const char* what);

// Keeps the product's log records from reaching the system log: a campaign
// runs millions of inputs. What a record's arguments compute still runs.
void quietLog();

// The one rig of a target that serves every input (a simulated device, the
// service in front of it): made at its first use, kept to the end.
template <typename Rig>
Rig& rig()
{
    static Rig instance;
    return instance;
}

// A target with a rig: the log is quieted and the rig made before the first
// input, so that its start costs no input's time.
#define ULVO_FUZZ_RIG_INITIALIZE(Rig)                                                                        \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                                                        \
    {                                                                                                          \
        fuzz::quietLog();                                                                                      \
        (void)fuzz::rig<Rig>();                                                                                \
        return 0;                                                                                              \
    }

// The path of `name` in a folder of its own under /tmp, removed with the
// folder at exit: for a target whose code keeps a settings file.
std::string privateFile(const std::string& name);

} // namespace fuzz

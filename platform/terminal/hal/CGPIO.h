#pragma once
// A GPIO output of the terminal (LEDs). No hardware here: each call is
// recorded.
namespace hal {

class CGPIO {
public:
    explicit CGPIO(int id) : m_id(id) {}
    bool open();
    void close();
    bool set(int state);

private:
    int m_id;
    bool m_opened = false;
};

} // namespace hal

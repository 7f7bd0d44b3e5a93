#pragma once
// The terminal's buzzer. No hardware here: each call is recorded.
namespace hal {

class CBuzzer {
public:
    bool setFrequency(int hz);
    bool setDuration(int ms);
    bool beep();

private:
    int m_frequency = 0;
    int m_duration = 0;
};

} // namespace hal

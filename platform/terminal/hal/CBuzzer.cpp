/*
 * Records buzzer calls as events; the setters store their values because beep takes none and
 * reports the last ones, 0 until set.
 */
#include "hal/CBuzzer.h"

#include <string>

#include "PlatformHooks.h"

namespace hal {

bool CBuzzer::setFrequency(int hz)
{
    m_frequency = hz;
    platform::recordEvent("buzzer.setFrequency " + std::to_string(hz));
    return true;
}

bool CBuzzer::setDuration(int ms)
{
    m_duration = ms;
    platform::recordEvent("buzzer.setDuration " + std::to_string(ms));
    return true;
}

bool CBuzzer::beep()
{
    platform::recordEvent("buzzer.beep " + std::to_string(m_frequency) + " " + std::to_string(m_duration));
    return true;
}

} // namespace hal

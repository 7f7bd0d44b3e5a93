/*
 * Records output calls as events, with set refused until open has run.
 */
#include "hal/CGPIO.h"

#include <string>

#include "PlatformHooks.h"

namespace hal {

bool CGPIO::open()
{
    m_opened = true;
    platform::recordEvent("gpio " + std::to_string(m_id) + " open");
    return true;
}

void CGPIO::close()
{
    // Only the close that ends an open state is recorded, so repeated closes add no events.
    if (m_opened)
        platform::recordEvent("gpio " + std::to_string(m_id) + " close");
    m_opened = false;
}

bool CGPIO::set(int state)
{
    if (!m_opened)
        return false;
    platform::recordEvent("gpio " + std::to_string(m_id) + " set " + std::to_string(state));
    return true;
}

} // namespace hal

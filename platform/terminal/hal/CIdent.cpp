/*
 * Fetches the board type on open, with an installed hook taking precedence over the settings file.
 */
#include "hal/CIdent.h"

#include "PlatformHooks.h"
#include "PlatformSettings.h"

namespace hal {

bool CIdent::open()
{
    if (platform::hooks().boardType) {
        m_boardType = *platform::hooks().boardType;
        return true;
    }
    const auto type = platform::settings::integer("boardType", 1);
    m_boardType = type ? int(*type) : -1;
    return type.has_value();
}

} // namespace hal

#include "hal/CRandom.h"

#include <cerrno>
#include <sys/random.h>

#include "PlatformHooks.h"

namespace hal {

bool CRandom::open()
{
    m_opened = !platform::hooks().randomFails;
    return m_opened;
}

bool CRandom::get(std::string* text, size_t count)
{
    if (!text || !m_opened || platform::hooks().randomFails)
        return false;
    text->resize(count);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = getrandom(text->data() + done, count - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            text->clear();
            return false;
        }
        done += size_t(n);
    }
    return true;
}

} // namespace hal

/*
 * Reports success at once, with nothing to prepare.
 */
#include "Terminal.h"

bool Terminal::start(std::string&)
{
    return true;
}

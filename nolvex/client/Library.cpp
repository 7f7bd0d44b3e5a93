// The shared Nolvex library; its code lies in the area libraries.
#include "Export.h"

extern "C" NOLVEX_EXPORT const char* nolvex_version()
{
    return "1.0.0";
}

// A route document as route/set delivers it: parsed, checked and loaded
// (the path densified, the stops snapped) by the location service's route.

#include "FuzzLotvar.h"
#include "route/Route.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto object = fuzz::lotvarObject(data, size);
    if (!object)
        return 0;
    const QJsonDocument document(*object);
    Route route(document, fuzz::lotvarConfiguration());
    if (route.init()) {
        (void)route.routeJsonValue();
        (void)route.tripJsonValue();
        (void)route.stationDistances();
    }
    return 0;
}

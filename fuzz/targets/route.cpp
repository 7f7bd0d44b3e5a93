// A route document as route/set delivers it: parsed, checked and loaded
// (the path densified, the stops snapped) by the location service's route.

#include "FuzzLotvar.h"
#include "manager/Payload.h"
#include "route/Route.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const manager::ParsedPayload payload =
        manager::parsePayload(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    if (!payload.ok() || !payload.document.isObject())
        return 0;
    const QJsonDocument& document = payload.document;
    Route route(document, fuzz::lotvarConfiguration());
    if (route.init()) {
        (void)route.routeJsonValue();
        (void)route.tripJsonValue();
        (void)route.stationDistances();
    }
    return 0;
}

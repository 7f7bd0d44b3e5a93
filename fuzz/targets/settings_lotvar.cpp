// The location service's settings against a config/set payload: parsed
// as the service parses every payload, then checked whole and written when
// accepted.
#include "FuzzLotvar.h"
#include "manager/RemoteSettings.h"

#include <QJsonDocument>
#include <QJsonObject>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto object = fuzz::lotvarObject(data, size);
    if (!object)
        return 0;
    QString refusal;
    (void)manager::applyRemoteSettings(fuzz::lotvarConfiguration(), *object, "[fuzz] ", &refusal);
    (void)fuzz::lotvarConfiguration().toMaskedJsonDoc();
    return 0;
}

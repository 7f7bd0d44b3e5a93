// The location service's settings against a config/set payload: parsed
// as the service parses every payload, then checked whole and written when
// accepted.
#include "FuzzLotvar.h"
#include "manager/Payload.h"
#include "manager/RemoteSettings.h"

#include <QJsonDocument>
#include <QJsonObject>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const manager::ParsedPayload payload =
        manager::parsePayload(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    if (!payload.ok() || !payload.document.isObject())
        return 0;
    const QJsonDocument& document = payload.document;
    QString refusal;
    (void)manager::applyRemoteSettings(fuzz::lotvarConfiguration(), document.object(), "[fuzz] ", &refusal);
    (void)fuzz::lotvarConfiguration().toMaskedJsonDoc();
    return 0;
}

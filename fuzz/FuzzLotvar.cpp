/*
 * Builds the Qt and settings state once, before the first input, then lends the same Configuration
 * to each caller, so changes made through it carry over between inputs.
 */
#include "FuzzLotvar.h"
#include "FuzzInput.h"
#include "manager/Payload.h"

#include "Identity.h"
#include "manager/Settings.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <fstream>
#include <memory>

namespace {

std::unique_ptr<Configuration> configuration;

void dropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

namespace fuzz {

Configuration& lotvarConfiguration()
{
    // Valid only after LLVMFuzzerInitialize has run; until then the pointer is null.
    return *configuration;
}

std::optional<QJsonObject> lotvarObject(const uint8_t* data, size_t size)
{
    const manager::ParsedPayload payload =
        manager::parsePayload(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    // A top-level array such as [1] gives nullopt even when it parses.
    if (!payload.ok() || !payload.document.isObject())
        return std::nullopt;
    return payload.document.object();
}

} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Static, as Qt's application object must outlive this call and keeps a reference to argc.
    static QCoreApplication application(*argc, *argv);
    qInstallMessageHandler(dropQtMessage);
    const std::string settings = fuzz::privateFile("Lotvar.conf");
    std::ofstream(settings).flush();
    lotvar::setIdentity();
    manager::Settings::instance()->setDefaultLocation(QFileInfo(QString::fromStdString(settings)));
    configuration = std::make_unique<Configuration>();
    return 0;
}

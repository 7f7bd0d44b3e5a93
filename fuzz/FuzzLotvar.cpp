#include "FuzzLotvar.h"
#include "manager/Payload.h"

#include "Identity.h"
#include "manager/Settings.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

std::unique_ptr<Configuration> configuration;

void dropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

namespace fuzz {

Configuration& lotvarConfiguration()
{
    return *configuration;
}

std::optional<QJsonObject> lotvarObject(const uint8_t* data, size_t size)
{
    const manager::ParsedPayload payload =
        manager::parsePayload(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    if (!payload.ok() || !payload.document.isObject())
        return std::nullopt;
    return payload.document.object();
}

} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    qInstallMessageHandler(dropQtMessage);
    char folder[] = "/tmp/fuzz-lotvar.XXXXXX";
    if (!mkdtemp(folder))
        std::abort();
    static const std::filesystem::path settings = std::filesystem::path(folder) / "Lotvar.conf";
    std::ofstream(settings).flush();
    std::atexit([] { std::filesystem::remove_all(settings.parent_path()); });
    lotvar::setIdentity();
    manager::Settings::instance()->setDefaultLocation(QFileInfo(QString::fromStdString(settings.string())));
    configuration = std::make_unique<Configuration>();
    return 0;
}

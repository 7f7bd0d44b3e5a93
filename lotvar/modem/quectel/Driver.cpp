#include "modem/quectel/Driver.h"

#include <QFile>
#include <QFileInfo>

#include "modem/quectel/Checksum.h"

namespace modem {
namespace quectel {

namespace {

const QString AssistedFile = "agps.bin";

} // namespace

Driver::~Driver()
{
    dropCompanions();
}

void Driver::makeCompanions()
{
    m_file = std::make_unique<File>(m_comm.get());
    m_gps = makeGps();
}

void Driver::dropCompanions()
{
    m_gps.reset();
    m_file.reset();
}

void Driver::configureReceiver()
{
    m_gps->configure();
    m_gps->enableAssisted();
    log("Gps configuration applied");
}

void Driver::setupAssistedData()
{
    if (m_gps->hasAssisted()) {
        m_data.hasAssisted = true;
        log("Assisted data setup success");
        emit hasAssisted();
        return;
    }
    stopGps();
    if (!wait(1))
        return;
    const auto upload = [this] {
        log("Injecting assisted data from filesystem");
        if (uploadAssisted())
            m_gps->setAssisted(AssistedFile);
    };
    if (!File::exists(m_file->ls(QString()), AssistedFile, File::UFS)) {
        upload();
    } else {
        log("Injecting assisted data from UFS");
        m_gps->setAssisted(AssistedFile);
        if (!m_gps->hasAssisted()) {
            log("Injecting assisted data from UFS failed");
            m_gps->deleteAssisted();
            m_file->rm(AssistedFile);
            log("Clean up assisted data from device");
            upload();
        }
    }
    m_data.hasAssisted = m_gps->hasAssisted();
    if (!m_data.hasAssisted) {
        log("Assisted data setup failed");
        log("Clean up assisted data from device");
        m_gps->deleteAssisted();
        m_file->rm(AssistedFile);
        return;
    }
    log("Assisted data setup success");
    emit hasAssisted();
}

bool Driver::uploadAssisted()
{
    QFile local(AssistedFile);
    Checksum checksum;
    const quint32 localChecksum = checksum.compute(local);
    const quint32 localSize = quint32(QFileInfo(AssistedFile).size());
    const File::UploadResult reported = m_file->upload(AssistedFile);
    if (isUC20()) {
        log(QString("Size = %1, expected %2").arg(localSize).arg(reported.first));
        log(QString("Checksum = %1, expected %2").arg(localChecksum).arg(reported.second));
    }
    // A failed upload reports (0, 0): never a success, whatever the local file.
    if (reported.first != 0 && reported.first == localSize && reported.second == localChecksum) {
        log("Upload file success");
        return true;
    }
    log("Upload file failed");
    m_file->rm(AssistedFile);
    if (!isUC20())
        QFile::remove(AssistedFile);
    return false;
}

} // namespace quectel
} // namespace modem

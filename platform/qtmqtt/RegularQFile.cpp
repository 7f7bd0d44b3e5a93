/*
 * Opens the path through RegularFile, then hands that descriptor to the QFile instead of opening
 * the path twice.
 */
#include "qtmqtt/RegularQFile.h"

namespace qtmqtt {

RegularOpen openRegular(QFile& file, const QString& path)
{
    RegularFile::Opened opened = RegularFile::open(QFile::encodeName(path).toStdString());
    if (!opened)
        return {opened.state(), QString::fromStdString(opened.problem())};
    // The name is set first, since setFileName() on an open QFile closes it.
    file.setFileName(path);
    if (!file.open(opened.fd(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return {RegularFile::State::Failed, "cannot open '" + path + "': " + file.errorString()};
    (void)opened.release();  // the file closes it
    return {RegularFile::State::Read, {}};
}

} // namespace qtmqtt

#include "SimulationPath.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include <cmath>

#include <kml/base/attributes.h>

#include "CoordOps.h"
#include "qtmqtt/RegularQFile.h"

namespace CoordOps {

namespace {

const QString SimulationPathTag = QStringLiteral("[CoordOps] ");

QString angle(double value, int degreeDigits)
{
    const double magnitude = std::fabs(value);
    int degrees = static_cast<int>(magnitude);
    qint64 thousandths = std::llround((magnitude - degrees) * 60.0 * 1000.0);
    // 59.9996 minutes are written as the next whole degree, never as 60.000.
    if (thousandths >= 60000) {
        ++degrees;
        thousandths -= 60000;
    }
    return QString("%1%2.%3")
        .arg(degrees, degreeDigits, 10, QChar('0'))
        .arg(thousandths / 1000, 2, 10, QChar('0'))
        .arg(thousandths % 1000, 3, 10, QChar('0'));
}

} // namespace

QString coordToNmea(const QGeoCoordinate& coord)
{
    const double lat = coord.latitude();
    const double lon = coord.longitude();
    return angle(lat, 2) + (lat >= 0 ? ",N," : ",S,") + angle(lon, 3) + (lon >= 0 ? ",E" : ",W");
}

QString nmeaChecksum(const QString& sentence)
{
    unsigned sum = 0;
    for (int i = 1; i < sentence.size(); ++i) {
        const ushort code = sentence[i].unicode();
        sum ^= code > 0xFF ? 0u : code;
    }
    return QString("%1").arg(sum, 2, 16, QChar('0')).toUpper();
}

QStringList pathToNmea(const RoutePath& path, const QDateTime& start)
{
    QStringList lines;
    QDateTime t = start.isValid() ? start.toUTC() : QDateTime::currentDateTimeUtc();
    for (int i = 0; i < path.size(); ++i) {
        const QString body = "$GPRMC," + t.toString("hhmmss") + ".000,A," + coordToNmea(path[i]) + ","
            + speedOverGround(path, i) + "," + courseMadeGood(path, i) + "," + t.toString("ddMMyy") + ",,,A";
        lines.append(body + "*" + nmeaChecksum(body));
        t = t.addSecs(1);
    }
    return lines;
}

bool saveNmea(const QString& fileName, const QStringList& lines)
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(lines.join('\n').toUtf8());
    return true;
}

kmldom::KmlPtr createKmlRoot(const kmldom::FeaturePtr& feature)
{
    kmldom::KmlPtr kml = kmldom::KmlFactory::GetFactory()->CreateKml();
    // Readers look the elements up in the KML namespace.
    auto* attributes = new kmlbase::Attributes;
    attributes->SetValue("xmlns", std::string("http://www.opengis.net/kml/2.2"));
    kml->AddUnknownAttributes(attributes);
    kml->set_feature(feature);
    return kml;
}

QByteArray serializeKml(const kmldom::KmlPtr& kml, bool pretty)
{
    const QString text =
        QString::fromStdString(pretty ? kmldom::SerializePretty(kml) : kmldom::SerializeRaw(kml));
    static const QRegularExpression block(QStringLiteral("<coordinates>([^<]*)</coordinates>"));
    static const QRegularExpression altitude(QStringLiteral("(,[^,\\s]+),0(?=\\s|$)"));
    QString out;
    int from = 0;
    for (auto it = block.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QString inner = m.captured(1);
        inner.replace(altitude, QStringLiteral("\\1"));
        out += text.midRef(from, m.capturedStart(1) - from) + inner;
        from = m.capturedEnd(1);
    }
    out += text.midRef(from);
    return out.toUtf8();
}

kmldom::FeaturePtr getKMLRootFeature(const kmldom::ElementPtr& root)
{
    if (const kmldom::KmlPtr kml = kmldom::AsKml(root))
        return kml->has_feature() ? kml->get_feature() : kmldom::FeaturePtr();
    return kmldom::AsFeature(root);
}

kmldom::LineStringPtr walkKMLGeomtry(const kmldom::GeometryPtr& geometry)
{
    return kmldom::AsLineString(geometry);
}

kmldom::LineStringPtr walkKMLContainer(const kmldom::ContainerPtr& container)
{
    for (size_t i = 0; i < container->get_feature_array_size(); ++i)
        if (kmldom::LineStringPtr line = walkKMLFeature(container->get_feature_array_at(i)))
            return line;
    return nullptr;
}

kmldom::LineStringPtr walkKMLFeature(const kmldom::FeaturePtr& feature)
{
    if (const kmldom::ContainerPtr container = kmldom::AsContainer(feature))
        return walkKMLContainer(container);
    if (const kmldom::PlacemarkPtr placemark = kmldom::AsPlacemark(feature))
        return placemark->has_geometry() ? walkKMLGeomtry(placemark->get_geometry()) : nullptr;
    return nullptr;
}

RoutePath loadPathFromKML(const QString& fileName)
{
    QFile file;
    if (const qtmqtt::RegularOpen opened = qtmqtt::openRegular(file, fileName); !opened) {
        qCritical().noquote() << SimulationPathTag + "ERROR: Could not open KML file: " + opened.problem;
        return {};
    }
    const QByteArray content = file.readAll();
    std::string errors;
    const kmldom::ElementPtr root = kmldom::Parse(content.toStdString(), &errors);
    if (!root) {
        qCritical().noquote() << SimulationPathTag + "ERROR: Could not parse KML file : " + fileName;
        qCritical().noquote() << SimulationPathTag + QString::fromStdString(errors);
        return {};
    }
    const kmldom::FeaturePtr feature = getKMLRootFeature(root);
    if (!feature) {
        qCritical().noquote() << SimulationPathTag + "ERROR: Invalid KML syntax. No root feature.";
        return {};
    }
    const kmldom::LineStringPtr line = walkKMLFeature(feature);
    // A line string without coordinates has no path to give.
    if (!line || !line->has_coordinates()) {
        qCritical().noquote() << SimulationPathTag + "ERROR: Linestring not found in KML.";
        return {};
    }
    RoutePath path;
    const kmldom::CoordinatesPtr coordinates = line->get_coordinates();
    for (size_t i = 0; i < coordinates->get_coordinates_array_size(); ++i) {
        const kmlbase::Vec3 v = coordinates->get_coordinates_array_at(i);
        path.append(QGeoCoordinate(v.get_latitude(), v.get_longitude(), v.has_altitude() ? v.get_altitude() : 0.0));
    }
    return path;
}

} // namespace CoordOps

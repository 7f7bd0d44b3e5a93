#pragma once
// Simulation paths: RMC sentences of a path, one point a second, written to
// a file the GPS simulator plays; and the path of a KML document.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <kml/dom.h>

#include "Backend.h"

namespace CoordOps {

// Consecutive seconds from start (the current UTC time unless given).
QStringList pathToNmea(const RoutePath& path, const QDateTime& start = QDateTime());
// "ddmm.mmm,N,dddmm.mmm,E"; minutes that round to 60 carry into the degrees.
QString coordToNmea(const QGeoCoordinate& coord);
// XOR of the characters after the leading "$", two upper-case hex digits.
QString nmeaChecksum(const QString& sentence);
// False when the file cannot be opened for writing.
bool saveNmea(const QString& fileName, const QStringList& lines);
// The first line string of the file, empty (and logged) on any failure.
RoutePath loadPathFromKML(const QString& fileName);

// A kml root element in the KML namespace holding the feature.
kmldom::KmlPtr createKmlRoot(const kmldom::FeaturePtr& feature);

// The serialised document with its coordinates as longitude and latitude
// only (libkml writes an altitude of 0 for points given without one).
QByteArray serializeKml(const kmldom::KmlPtr& kml, bool pretty);

kmldom::FeaturePtr getKMLRootFeature(const kmldom::ElementPtr& root);
kmldom::LineStringPtr walkKMLFeature(const kmldom::FeaturePtr& feature);
kmldom::LineStringPtr walkKMLContainer(const kmldom::ContainerPtr& container);
kmldom::LineStringPtr walkKMLGeomtry(const kmldom::GeometryPtr& geometry);

} // namespace CoordOps

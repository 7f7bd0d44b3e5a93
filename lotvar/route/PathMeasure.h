#pragma once
// Distances along a route path. The cumulative form keeps a table of the
// along-path distance of every point, made once, so that a distance between
// two points is a difference of two entries and the index at a distance a
// binary search; per-fix costs then no longer grow with the route's length.
// The literal form sums the segments at every call, as CoordOps does; it is
// kept as the reference the cumulative form is checked and measured against.
#include <QVector>

#include "Backend.h"

class PathMeasure {
public:
    enum Mode { Cumulative, Literal };

    explicit PathMeasure(Mode mode = Cumulative);

    // Takes the path (kept by reference: it must outlive the measure and
    // not change until the next reset).
    void reset(const RoutePath& path);
    Mode mode() const { return m_mode; }

    // Signed metres along the path, with CoordOps::distance's bound rules.
    double distance(int from, int to) const;
    double distanceInPath(int index) const;
    // CoordOps::findIndexAtDistance's answer.
    int findIndexAtDistance(int start, qint32 metres) const;

private:
    Mode m_mode;
    const RoutePath* m_path = nullptr;
    QVector<double> m_along;
};

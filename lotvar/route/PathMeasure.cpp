#include "PathMeasure.h"

#include <algorithm>
#include <cmath>

#include "CoordOps.h"

PathMeasure::PathMeasure(Mode mode)
    : m_mode(mode)
{
}

void PathMeasure::reset(const RoutePath& path)
{
    m_path = &path;
    m_along.clear();
    if (m_mode != Cumulative)
        return;
    m_along.reserve(path.size());
    double sum = 0;
    for (int i = 0; i < path.size(); ++i) {
        if (i > 0)
            sum += path[i - 1].distanceTo(path[i]);
        m_along.append(sum);
    }
}

double PathMeasure::distance(int from, int to) const
{
    if (!m_path)
        return 0;
    if (m_mode == Literal)
        return CoordOps::distance(*m_path, from, to);
    const int n = m_along.size();
    const int lo = std::min(from, to);
    const int hi = std::max(from, to);
    const int start = (lo >= 0 && lo <= n - 1) ? lo : 0;
    const int end = (hi >= 0 && hi <= n - 1) ? hi : n - 1;
    const double sum = start < end ? m_along[end] - m_along[start] : 0.0;
    return from > to ? -sum : sum;
}

double PathMeasure::distanceInPath(int index) const
{
    return distance(0, index);
}

int PathMeasure::findIndexAtDistance(int start, qint32 metres) const
{
    if (!m_path)
        return start;
    if (m_mode == Literal)
        return CoordOps::findIndexAtDistance(*m_path, start, metres);
    const int last = m_along.size() - 1;
    if (start < 0 || start >= last)
        return start;
    // The covered distance only grows: the first index whose rounded
    // distance from the start reaches the metres, else the last index.
    const double base = m_along[start];
    const auto reaches = [&](double along) { return double(metres) <= std::floor(along - base + 0.5); };
    const auto first = std::partition_point(m_along.begin() + start, m_along.begin() + last,
                                            [&](double along) { return !reaches(along); });
    return int(first - m_along.begin());
}

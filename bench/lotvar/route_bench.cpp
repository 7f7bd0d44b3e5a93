// Per-fix cost of the route engine while on route, for the cumulative
// distance table and the literal segment sums, on routes of 3, 10 and 30 km
// (densified to 1 m) with 100 stops each, laid out by sim/route/make_route.py.
// Also the set-up of the 30 km route and one fix in the wide windows of
// "PENDING" (half the path) and "OFF_ROUTE" (the whole path).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <memory>

#include "Configuration.h"
#include "CoordOps.h"
#include "LotvarTest.h"
#include "Mosquitto.h"
#include "Route.h"

namespace {

qint64 g_now = 1000;
qint64 benchClock() { return g_now; }

struct Routes {
    testsupport::TempDir dir;
    std::map<int, QJsonDocument> byKm;
};

Routes& routes()
{
    static Routes made;
    if (made.byKm.empty()) {
        for (int km : {3, 10, 30}) {
            const std::string out = made.dir.file(std::to_string(km));
            testsupport::runCommand(std::string("/usr/bin/python3 ") + ULVO_SOURCE + "/sim/route/make_route.py " + out
                                    + " --length " + std::to_string(km * 1000) + " --stops 100 --margin 10 --mode 0");
            QFile f(QString::fromStdString(out + "/tram.json"));
            f.open(QIODevice::ReadOnly);
            made.byKm[km] = QJsonDocument::fromJson(f.readAll());
        }
    }
    return made;
}

Configuration& config()
{
    static lotvartest::SettingsFile file;
    static Configuration c;
    return c;
}

QGeoPositionInfo fixAt(const Route& route, int pathIndex, double lateral = 0)
{
    const RoutePath& path = route.path();
    const double course = path[pathIndex].azimuthTo(path[pathIndex + 1]);
    QGeoCoordinate where = path[pathIndex];
    if (lateral)
        where = where.atDistanceAndAzimuth(lateral, course + 90);
    QGeoPositionInfo fix(where, QDateTime::currentDateTimeUtc());
    fix.setAttribute(QGeoPositionInfo::Direction, course);
    return fix;
}

// A route standing at its stop 40 (first half), arrived there and on route.
std::unique_ptr<Route> onRoute(int km, PathMeasure::Mode mode)
{
    auto route = std::make_unique<Route>(routes().byKm[km], config(), nullptr, mode);
    route->init();
    const QGeoPositionInfo fix = fixAt(*route, route->findPoi(40)->snapIndex());
    for (int i = 0; i < 8; ++i) {
        g_now += 1000;
        route->onPositionUpdated(fix);
    }
    return route;
}

void perFix(benchmark::State& state, PathMeasure::Mode mode)
{
    const int km = int(state.range(0));
    auto route = onRoute(km, mode);
    if (route->routeStatus() != "ON_ROUTE")
        state.SkipWithError("route not on route");
    const QGeoPositionInfo fix = fixAt(*route, route->findPoi(40)->snapIndex() + 5, 3);
    for (auto _ : state)
        route->onPositionUpdated(fix);
    state.counters["path_points"] = route->path().size();
    state.counters["stops"] = route->getPois().size();
}

void BM_OnRouteCumulative(benchmark::State& state) { perFix(state, PathMeasure::Cumulative); }
void BM_OnRouteLiteral(benchmark::State& state) { perFix(state, PathMeasure::Literal); }

void BM_Init30km(benchmark::State& state)
{
    for (auto _ : state) {
        Route route(routes().byKm[30], config());
        benchmark::DoNotOptimize(route.init());
    }
}

void BM_PendingFix30km(benchmark::State& state)
{
    Route route(routes().byKm[30], config());
    route.init();
    const QGeoPositionInfo fix = fixAt(route, route.findPoi(20)->snapIndex() + 50, 3);
    for (auto _ : state)
        route.onPositionUpdated(fix);
    if (route.routeStatus() != "PENDING")
        state.SkipWithError("route left PENDING");
}

void BM_OffRouteFix30km(benchmark::State& state)
{
    auto route = onRoute(30, PathMeasure::Cumulative);
    const QGeoPositionInfo fix = fixAt(*route, route->findPoi(40)->snapIndex(), 600);
    route->onPositionUpdated(fix);
    for (auto _ : state)
        route->onPositionUpdated(fix);
    if (route->routeStatus() != "OFF_ROUTE")
        state.SkipWithError("route not off route");
}

BENCHMARK(BM_OnRouteCumulative)->Arg(3)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OnRouteLiteral)->Arg(3)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Init30km)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PendingFix30km)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OffRouteFix30km)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The engine logs every fix; the figures are what is wanted here.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    RouteClock::setSource(benchClock);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

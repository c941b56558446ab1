// How many unit records a database takes per second: each unit written as a
// station writes it, once when it starts and once when it ends (two
// transactions, the second with its steps).
//   pellaro_db_rate sqlite:PATH|postgresql://... [UNITS]
#include "UnitStore.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s sqlite:PATH|postgresql://... [UNITS]\n", argv[0]);
        return 2;
    }
    // Defaults to 2000 units, which is 4000 records.
    const int units = argc > 2 ? std::atoi(argv[2]) : 2000;
    DbTarget target;
    std::string error;
    // A target that parses to no database kind is treated as an error too.
    if (!ParseDbTarget(argv[1], target, error) || target.Kind == DbKind::None) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::unique_ptr<CUnitStore> store = target.Kind == DbKind::Sqlite
                                            ? OpenSqliteUnitStore(target.Path, error)
                                            : OpenPostgresUnitStore(target.ConnInfo, false, error);
    if (!store) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // A prefix taken from the clock makes each run's unit ids new, so repeated runs against one
    // database do not reuse them.
    const std::string run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < units; ++i) {
        // The first Put is revision 1: one step that has started but has no end time or result.
        UnitRecord r;
        r.UnitId = run + "-" + std::to_string(i);
        r.Revision = 1;
        r.StationId = "bench";
        r.Host = "bench";
        r.Command = "station";
        r.Port = "sim-1";
        r.Serial = "PSIM-" + std::to_string(i);
        r.ImageFile = "sample.bin";
        r.ImageSha = std::string(64, 'c');
        r.Started = "2026-12-13T08:00:00.000Z";
        r.Steps = {{"burn", r.Started, "", ""}};
        if (!store->Put(r)) {
            std::fprintf(stderr, "%s\n", store->LastError().c_str());
            return 1;
        }
        // The same unit id is written again as revision 2, now passed, with end time, backup and
        // both steps finished.
        r.Revision = 2;
        r.State = kUnitPassed;
        r.Ended = "2026-12-13T08:00:02.000Z";
        r.BackupFile = "backup.bin";
        r.BackupSha = std::string(64, 'b');
        r.Steps = {{"burn", r.Started, r.Ended, "passed"}, {"verify", r.Ended, r.Ended, "passed"}};
        if (!store->Put(r)) {
            std::fprintf(stderr, "%s\n", store->LastError().c_str());
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For example, 2000 units in 4 s give 4000 records at 1000 records/s, and 2.00 ms per unit.
    std::printf("%s: %d units (%d records) in %.2f s: %.0f records/s, %.2f ms per unit\n", store->Engine(), units,
                2 * units, seconds, 2 * units / seconds, 1000.0 * seconds / units);
    return 0;
}

// The tool's own cost, measured on the simulated device: one exchange, one
// data report, an 8 MB burn and dump against plain memory operations on the
// same bytes, allocations per exchange, enumeration among many interfaces, and
// a dump over a link with a per-request latency against its wire and disk time.
// Prints Google Benchmark's lines on stderr and one summary table on stdout.
//
// Files are written under $PELLARO_BENCH_DIR (default: the current folder), so
// the flush figures are those of that folder's disk.
#include "AllocationCounter.h"
#include "CliCommands.h"
#include "DeviceSession.h"
#include "FlashFile.h"
#include "FlashProgrammer.h"
#include "HidSimBackend.h"
#include "QueuedFileWriter.h"
#include "SimDevice.h"
#include "SimOtherInterface.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------

namespace {

// Also the byte count behind the table's MB/s figures: a burn taking 0.04 s shows 8388608 / 0.04 /
// 1048576 = 200 MB/s.
constexpr uint32_t kChipBytes = 8u * 1024 * 1024;   // the simulated device's default chip
// Passed to the simulated devices and to the child's --sim-latency-us. The table looks up runs
// named latency_us:300 and labels rows "300 us", so changing this value means changing those names
// too.
constexpr uint32_t kLinkLatencyUs = 300;             // per request, as a USB link's round trip

// An unset or empty PELLARO_BENCH_DIR both mean the current folder. The name is appended after a
// '/' with no check on the folder.
std::string ScratchPath(const char* name)
{
    const char* dir = std::getenv("PELLARO_BENCH_DIR");
    return std::string(dir && *dir ? dir : ".") + "/" + name;
}

// The same seed always gives the same bytes, and each byte is the low 8 bits of one generator
// output. Benchmarks pass different seeds, so their files hold different data.
std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed)
{
    std::vector<uint8_t> bytes(length);
    std::mt19937 rng(seed);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

// The front end of a worker that shows nothing and burns the entire flash.
class CQuietFrontEnd : public CFlashJobObserver
{
public:
    // Every job event is dropped, so nothing is shown during a burn or dump and no display cost
    // enters the timings.
    void OnFlashJobEvent(const FlashJobEvent&) override {}
    BurnAreaChoice CurrentBurnAreaChoice() override { return BurnAreaChoice(); }
};

// Discards what a dump reads: the wire alone.
class CNullWriter : public CFlashFileWriter
{
public:
    // Reports the whole count as written, so the session sees every dump write succeed without any
    // disk work.
    uint32_t WriteFlashFile(const uint8_t*, uint32_t count) override { return count; }
};

// A session opened on a simulated 8 MB device (request log off), with
// `others` unrelated interfaces enumerated before it.
struct SimRig
{
    // The unrelated nodes are added before the device, so opening has to pass them all. Their
    // kinds cycle through 0, 1 and 2: with 256 others that is 86 of kind 0 and 85 each of kinds 1
    // and 2. Any setup failure ends the whole process with status 2, because no benchmark can run
    // without a device.
    explicit SimRig(uint32_t others = 0)
    {
        for (uint32_t i = 0; i < others; ++i)
            backend.AddNode(std::make_shared<CSimOtherInterface>(static_cast<SimOtherKind>(i % 3)));
        SimDeviceOptions options;
        options.LogRequests = false;
        std::string error;
        // Create returns sole ownership. Ownership moves into a shared pointer because the backend
        // holds its nodes that way.
        device = std::shared_ptr<CSimDevice>(CSimDevice::Create(options, error).release());
        if (!device) {
            std::fprintf(stderr, "simulated device: %s\n", error.c_str());
            std::exit(2);
        }
        device->SetLogging(false);
        backend.AddNode(device);
        uint32_t index = 0;
        // The vendor and product ids are those the simulated device reports. The returned index is
        // not used.
        if (session.OpenDevice(0x32ED, 0x3200, &index) != OpenDeviceResult::Opened) {
            std::fprintf(stderr, "the simulated device did not open\n");
            std::exit(2);
        }
    }
    // The session is closed here, and then it is destroyed first, because members are destroyed in
    // reverse order of declaration.
    ~SimRig()
    {
        session.CloseDevice();
    }

    CHidSimBackend backend;
    std::shared_ptr<CSimDevice> device;
    // Built from `backend`, so it must stay declared after it: members are initialised in
    // declaration order.
    CDeviceSession session{backend};
};

// ---------------------------------------------------------------------------
// Session cost

void BM_RegisterRead(benchmark::State& state)
{
    SimRig rig;
    rig.device->SetRegister(0x54, 0x101);   // the register map allocates on first use
    uint32_t value = 0;
    // A warm-up read before counting starts, so allocations made on first use do not enter the
    // per-exchange figure.
    rig.session.RegisterAccess(OP_REG_READ, 0x54, &value);
    const uint64_t before = CountedAllocations();
    for (auto _ : state) {
        if (!rig.session.RegisterAccess(OP_REG_READ, 0x54, &value))
            state.SkipWithError("register read failed");
        benchmark::DoNotOptimize(value);
    }
    // Two exchanges per read: the address goes out, the value comes back.
    const double exchanges = 2.0 * static_cast<double>(state.iterations());
    // For example, 1000 iterations give 2000 exchanges, and 10 counted allocations would show
    // 0.005 per exchange.
    state.counters["allocs_per_exchange"] =
        static_cast<double>(CountedAllocations() - before) / exchanges;
    state.counters["exchanges"] = exchanges;
}
BENCHMARK(BM_RegisterRead);

// One 4 KB data report of a burst, each way (1 MB bursts).
void BM_DataReport(benchmark::State& state)
{
    // Argument 0 runs a burst read into the discarding writer; argument 1 runs a burst write of
    // `data`.
    const bool write = state.range(0) != 0;
    SimRig rig;
    constexpr uint32_t kBurst = 1024 * 1024;
    const std::vector<uint8_t> data = RandomBytes(kBurst, 1);
    // Preloads the flash so a burst read returns the same random bytes a write sends.
    rig.device->PokeFlash(0, data.data(), kBurst);
    CNullWriter sink;
    rig.session.SetFileWriter(&sink);
    // The number of data reports per burst, rounded up. With a 4096-byte chunk size, 1 MB gives
    // 256 reports.
    const uint32_t reports = kBurst / rig.session.FlashChunkSize() +
                             (kBurst % rig.session.FlashChunkSize() ? 1 : 0);
    const uint64_t before = CountedAllocations();
    for (auto _ : state) {
        uint32_t done = 0;
        // Each burst is announced before it is transferred, on every iteration.
        rig.session.FlashAccess(AP_FLASH_BURST_LATER, ACCESS_MODE_ENTIRE, 0, kBurst, nullptr);
        // The return value is the number of bytes left. Anything but 0 means the burst stopped
        // early.
        const uint32_t left = rig.session.BurstFlashTransfer(write ? BURST_WRITE : BURST_READ_TO_FILE,
                                                             kBurst, data.data(), 0, &done);
        if (left != 0)
            state.SkipWithError("burst failed");
    }
    rig.session.SetFileWriter(nullptr);
    // kIsRate divides the total by elapsed time, and kInvert turns that into seconds per report.
    // For example, 256 reports in 5 ms show about 19.5 us per report.
    state.counters["reports"] = benchmark::Counter(static_cast<double>(reports) *
                                                       static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate |
                                                       benchmark::Counter::kInvert);
    // The divisor counts two exchanges per burst on top of its data reports.
    state.counters["allocs_per_exchange"] =
        static_cast<double>(CountedAllocations() - before) /
        (static_cast<double>(reports + 2) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DataReport)->ArgName("write")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Burn and dump of the whole chip, against memory operations on the same bytes

void BM_MemcpyMemcmp(benchmark::State& state)
{
    const std::vector<uint8_t> image = RandomBytes(kChipBytes, 2);
    std::vector<uint8_t> flash(kChipBytes);
    for (auto _ : state) {
        std::memcpy(flash.data(), image.data(), kChipBytes);
        benchmark::DoNotOptimize(flash.data());
        // The compare makes this the memory counterpart of the burn's write, read back and
        // compare.
        if (std::memcmp(flash.data(), image.data(), kChipBytes) != 0)
            state.SkipWithError("differs");
        // Forces the copy to count as done each pass, so the compiler cannot merge or drop
        // iterations.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChipBytes);
}
BENCHMARK(BM_MemcpyMemcmp)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state)
{
    const std::vector<uint8_t> image = RandomBytes(kChipBytes, 2);
    std::vector<uint8_t> copy(kChipBytes);
    for (auto _ : state) {
        std::memcpy(copy.data(), image.data(), kChipBytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChipBytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// The Entire Flash burn: write the 8 MB image, then read it back and compare.
void BM_Burn8MB(benchmark::State& state)
{
    SimRig rig;
    CQuietFrontEnd frontEnd;
    CFlashProgrammer programmer(rig.session, frontEnd);
    // The burn needs the chip identified first. If identification fails, the benchmark reports an
    // error and runs no iterations.
    if (programmer.GetId() != GetIdResult::Identified) {
        state.SkipWithError("Get ID failed");
        return;
    }
    const std::string path = ScratchPath("pellaro-bench-image.bin");
    {
        const std::vector<uint8_t> image = RandomBytes(kChipBytes, 3);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the first burn reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), kChipBytes);
    }
    for (auto _ : state) {
        programmer.ChooseBurnFile(path.c_str());
        // Only StartBurn through the worker's end is timed. Choosing the file stays outside the
        // measured interval.
        const auto start = std::chrono::steady_clock::now();
        programmer.StartBurn();
        programmer.WaitForWorker();
        // Required by UseManualTime: this time, not the loop's own timer, is the figure reported.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!programmer.LastBurn().Succeeded())
            state.SkipWithError("burn failed");
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChipBytes);
}
// MinTime(2.0) repeats burns until at least 2 s of manual time has accumulated.
BENCHMARK(BM_Burn8MB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The dump as the dialog and the command line run it, with a per-request
// latency (0: the simulated device's own speed).
void BM_Dump8MB(benchmark::State& state)
{
    SimRig rig;
    CQuietFrontEnd frontEnd;
    CFlashProgrammer programmer(rig.session, frontEnd);
    if (programmer.GetId() != GetIdResult::Identified) {
        state.SkipWithError("Get ID failed");
        return;
    }
    // The latency is set after identification, so only the dump itself runs at the slower speed.
    rig.device->SetLatencyUs(static_cast<uint32_t>(state.range(0)));
    const std::string path = ScratchPath("pellaro-bench-dump.bin");
    for (auto _ : state) {
        programmer.ChooseDumpFile(path.c_str());
        const auto start = std::chrono::steady_clock::now();
        programmer.StartDump();
        programmer.WaitForWorker();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!programmer.LastDump().Succeeded)
            state.SkipWithError("dump failed");
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChipBytes);
}
// Two runs: 0 for the device's own speed, and kLinkLatencyUs for the slower link. The table reads
// both by these argument names.
BENCHMARK(BM_Dump8MB)->ArgName("latency_us")->Arg(0)->Arg(kLinkLatencyUs)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(3);

// The dump's reads alone over the same link: the wire time.
void BM_DumpWire8MB(benchmark::State& state)
{
    SimRig rig;
    // The file writer discards everything, so this time is the wire alone. The table sets it
    // against the overlapped dump.
    rig.device->SetLatencyUs(kLinkLatencyUs);
    CNullWriter sink;
    rig.session.SetFileWriter(&sink);
    for (auto _ : state) {
        uint32_t done = 0;
        rig.session.FlashAccess(AP_FLASH_BURST_LATER, ACCESS_MODE_ENTIRE, 0, kChipBytes, nullptr);
        if (rig.session.BurstFlashTransfer(BURST_READ_TO_FILE, kChipBytes, nullptr, 0, &done) != 0)
            state.SkipWithError("burst failed");
    }
    rig.session.SetFileWriter(nullptr);
}
// UseRealTime reports wall-clock time, which includes the time spent waiting on the simulated
// latency, not just CPU time.
BENCHMARK(BM_DumpWire8MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The dump's disk side alone: 4 KB chunks, each written and flushed.
void BM_DumpFlush8MB(benchmark::State& state)
{
    const std::vector<uint8_t> data = RandomBytes(kChipBytes, 4);
    const std::string path = ScratchPath("pellaro-bench-flush.bin");
    CFlashFile file;
    for (auto _ : state) {
        file.CreateDumpFile(path.c_str());
        // 8 MB in 4096-byte pieces is 2048 writes per iteration.
        for (uint32_t at = 0; at < kChipBytes; at += 4096)
            if (file.WriteFlashFile(data.data() + at, 4096) != 4096)
                state.SkipWithError("write failed");
        file.CloseFlashFile();
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_DumpFlush8MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What a dump over that link cost before the writer thread: each chunk read,
// then written and flushed, on one thread.
void BM_DumpSequential8MB(benchmark::State& state)
{
    SimRig rig;
    rig.device->SetLatencyUs(kLinkLatencyUs);
    CFlashFile file;
    // The file itself is the session's writer, so every chunk is written on the thread that reads
    // it.
    rig.session.SetFileWriter(&file);
    const std::string path = ScratchPath("pellaro-bench-sequential.bin");
    for (auto _ : state) {
        // The dump file is recreated on each iteration, so every run writes the full 8 MB afresh.
        file.CreateDumpFile(path.c_str());
        uint32_t done = 0;
        rig.session.FlashAccess(AP_FLASH_BURST_LATER, ACCESS_MODE_ENTIRE, 0, kChipBytes, nullptr);
        if (rig.session.BurstFlashTransfer(BURST_READ_TO_FILE, kChipBytes, nullptr, 0, &done) != 0)
            state.SkipWithError("burst failed");
        file.CloseFlashFile();
    }
    rig.session.SetFileWriter(nullptr);
    std::remove(path.c_str());
}
BENCHMARK(BM_DumpSequential8MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---------------------------------------------------------------------------
// Enumeration and open among 256 unrelated interfaces

void BM_OpenAmongOthers(benchmark::State& state)
{
    // The rig has already opened the device once. Each iteration then repeats the enumeration and
    // open.
    SimRig rig(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        uint32_t index = 0;
        if (rig.session.OpenDevice(0x32ED, 0x3200, &index) != OpenDeviceResult::Opened)
            state.SkipWithError("open failed");
    }
}
BENCHMARK(BM_OpenAmongOthers)->ArgName("others")->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Several devices at once: `pellaro --all burn` over a link with a per-request
// latency, N simulated devices each with its flash in a file. Each run is a
// child process of its own, so its peak memory is its own.

void BM_BurnAll8MB(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    const std::string image = ScratchPath("pellaro-bench-all-image.bin");
    const std::string flashDir = ScratchPath("pellaro-bench-flash");
    {
        const std::vector<uint8_t> bytes = RandomBytes(kChipBytes, 5);
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), kChipBytes);
        // The result of mkdir is not checked, so a folder left from an earlier run is reused.
        mkdir(flashDir.c_str(), 0755);
    }
    const std::string count = std::to_string(devices);
    const std::string latency = std::to_string(kLinkLatencyUs);
    // The array is null-terminated. The argument count passed below leaves the terminator out: 13
    // entries give 12.
    const char* const argv[] = {"pellaro", "--sim", "--sim-count", count.c_str(), "--sim-flash-dir",
                                flashDir.c_str(), "--sim-latency-us", latency.c_str(), "--all", "-q",
                                "burn", image.c_str(), nullptr};
    long peakKb = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            // The child sends both of the tool's output streams to /dev/null, so only the parent
            // writes benchmark output.
            FILE* quiet = std::fopen("/dev/null", "w");
            // _exit ends the child with the tool's status and runs no exit handlers in the forked
            // copy of this process.
            _exit(RunPellaro(static_cast<int>(std::size(argv)) - 1, argv, quiet, quiet, false));
        }
        int status = 0;
        // wait4 collects this child's resource usage. On Linux, ru_maxrss is its peak resident
        // size in kilobytes.
        rusage usage{};
        // A failed fork, a failed wait, an abnormal end or a nonzero status each stop the
        // remaining iterations.
        if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("pellaro --all burn failed");
            break;
        }
        // The measured time includes the fork, so it covers the whole process and not just the
        // burn.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Keeps the highest peak across iterations for the table's memory row.
        peakKb = std::max(peakKb, usage.ru_maxrss);
    }
    state.counters["peak_rss_kb"] = static_cast<double>(peakKb);
    std::remove(image.c_str());
    // Removes the per-device files, named flash-1.bin to flash-N.bin, from the flash folder, then
    // the folder itself.
    for (int k = 1; k <= devices; ++k)
        std::remove((flashDir + "/flash-" + std::to_string(k) + ".bin").c_str());
    rmdir(flashDir.c_str());
}
BENCHMARK(BM_BurnAll8MB)->ArgName("devices")->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---------------------------------------------------------------------------
// The summary table

struct Figure
{
    double Seconds = 0;   // per iteration
    std::map<std::string, double> Counters;
    // Set once a run has been recorded. The default Figure that Get returns keeps it false and
    // Seconds at 0.
    bool Present = false;
};

class CTableReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Runs that failed and aggregate rows are skipped. A later run with the same name
            // replaces the earlier one.
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            Figure& f = m_figures[run.benchmark_name()];
            f.Present = true;
            // The adjusted time is in the run's time unit. Dividing by that unit's multiplier
            // gives seconds: 12.5 in milliseconds becomes 0.0125 s.
            f.Seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [name, counter] : run.counters)
                f.Counters[name] = counter.value;
        }
        // The standard console lines still go out, to the streams set in main.
        ConsoleReporter::ReportRuns(runs);
    }

    // The run named `name`, or the first whose name goes on from it with '/'
    // (Google Benchmark appends the iteration and time options).
    const Figure& Get(const std::string& name) const
    {
        // A missing run yields zeros, so its rows print 0 rather than failing.
        static const Figure none;
        for (const auto& [runName, figure] : m_figures) {
            // rfind with position 0 tests for a prefix. The map is ordered, so "first" means the
            // alphabetically first matching name.
            if (runName == name || runName.rfind(name + "/", 0) == 0)
                return figure;
        }
        return none;
    }

    void PrintTable(std::ostream& out) const
    {
        // snprintf truncates anything longer than the buffer, so an overlong row is cut rather
        // than overrunning it.
        char line[512];
        auto row = [&](const char* what, const char* figure, const char* against) {
            std::snprintf(line, sizeof line, "| %-52s | %-22s | %-40s |\n", what, figure, against);
            out << line;
        };
        auto ms = [](double s) { return s * 1e3; };
        // Megabytes per second for the whole chip. A missing run, with 0 seconds, shows 0.
        auto mbps = [](double s) { return s > 0 ? kChipBytes / s / 1048576.0 : 0.0; };
        char a[64], b[128];
        out << "\nPellaro Update Tool: measured on the simulated device\n\n";
        row("Measure", "Figure", "Against");
        row("----------------------------------------------------", "----------------------",
            "----------------------------------------");

        const Figure& reg = Get("BM_RegisterRead");
        std::snprintf(a, sizeof a, "%.2f us per read", reg.Seconds * 1e6);
        row("Register read (2 exchanges)", a, "");
        for (int write = 0; write < 2; ++write) {
            const Figure& d = Get(std::string("BM_DataReport/write:") + (write ? "1" : "0"));
            // The "reports" counter is already seconds per report, because of kInvert.
            const double per = d.Counters.count("reports") ? d.Counters.at("reports") : 0;
            std::snprintf(a, sizeof a, "%.2f us per report", per * 1e6);
            // For example, 20 us per report gives 4096 / 0.00002 / 1048576, about 195 MB/s.
            std::snprintf(b, sizeof b, "%.0f MB/s", per > 0 ? 4096.0 / per / 1048576.0 : 0.0);
            row(write ? "4 KB data report, burst write" : "4 KB data report, burst read", a, b);
        }
        // Starts at -1 when the register-read run is missing, then takes the highest figure among
        // that run and both data-report runs.
        double allocs = reg.Counters.count("allocs_per_exchange") ? reg.Counters.at("allocs_per_exchange") : -1;
        for (const char* n : {"BM_DataReport/write:0", "BM_DataReport/write:1"}) {
            const Figure& d = Get(n);
            if (d.Counters.count("allocs_per_exchange"))
                allocs = std::max(allocs, d.Counters.at("allocs_per_exchange"));
        }
        std::snprintf(a, sizeof a, "%.0f", allocs);
        row("Heap allocations per exchange (counted)", a, "register reads and data reports");

        const Figure& copy = Get("BM_Memcpy");
        const double memS = Get("BM_MemcpyMemcmp").Seconds;
        const Figure& burn = Get("BM_Burn8MB");
        std::snprintf(a, sizeof a, "%.1f ms, %.0f MB/s", ms(burn.Seconds), mbps(burn.Seconds));
        std::snprintf(b, sizeof b, "memcpy+memcmp %.2f ms (x%.1f)", ms(memS),
                      memS > 0 ? burn.Seconds / memS : 0.0);
        row("Burn 8 MB (write + read back and compare)", a, b);
        const Figure& dump0 = Get("BM_Dump8MB/latency_us:0");
        const Figure& flush = Get("BM_DumpFlush8MB");
        std::snprintf(a, sizeof a, "%.1f ms, %.0f MB/s", ms(dump0.Seconds), mbps(dump0.Seconds));
        std::snprintf(b, sizeof b, "memcpy %.2f ms; flush alone %.1f ms", ms(copy.Seconds),
                      ms(flush.Seconds));
        row("Dump 8 MB (4 KB chunks, each flushed)", a, b);

        const Figure& open0 = Get("BM_OpenAmongOthers/others:0");
        const Figure& open256 = Get("BM_OpenAmongOthers/others:256");
        std::snprintf(a, sizeof a, "%.2f ms", ms(open256.Seconds));
        std::snprintf(b, sizeof b, "%.3f ms with no other interface", ms(open0.Seconds));
        row("Enumerate and open, 256 unrelated interfaces", a, b);

        const Figure& dumpL = Get("BM_Dump8MB/latency_us:300");
        const Figure& wire = Get("BM_DumpWire8MB");
        const Figure& seq = Get("BM_DumpSequential8MB");
        // Reading and writing overlap in the dump, so its lower bound is the slower of the two
        // alone, not their sum.
        const double bound = std::max(wire.Seconds, flush.Seconds);
        std::snprintf(a, sizeof a, "%.1f ms", ms(dumpL.Seconds));
        std::snprintf(b, sizeof b, "wire %.1f ms, flush %.1f ms", ms(wire.Seconds), ms(flush.Seconds));
        row("Dump 8 MB, 300 us per request (overlapped)", a, b);
        // For example, a dump of 1.1 s against a 1.0 s wire and a 0.4 s flush gives 1.10.
        std::snprintf(a, sizeof a, "%.2f", bound > 0 ? dumpL.Seconds / bound : 0.0);
        row("  dump / max(wire, flush)", a, "goal <= 1.20");
        std::snprintf(a, sizeof a, "%.1f ms", ms(seq.Seconds));
        std::snprintf(b, sizeof b, "wire + flush %.1f ms", ms(wire.Seconds + flush.Seconds));
        row("  same dump, flushing on the reading thread", a, b);

        const Figure& all1 = Get("BM_BurnAll8MB/devices:1");
        const Figure& all4 = Get("BM_BurnAll8MB/devices:4");
        std::snprintf(a, sizeof a, "%.0f ms", ms(all4.Seconds));
        std::snprintf(b, sizeof b, "one device %.0f ms", ms(all1.Seconds));
        row("--all burn 8 MB on 4 devices, 300 us per request", a, b);
        std::snprintf(a, sizeof a, "%.2f", all1.Seconds > 0 ? all4.Seconds / all1.Seconds : 0.0);
        row("  4 devices / 1 device", a, "goal <= 1.30");
        // Kilobytes to megabytes. A missing counter shows 0.
        const double rss1 = all1.Counters.count("peak_rss_kb") ? all1.Counters.at("peak_rss_kb") / 1024 : 0;
        const double rss4 = all4.Counters.count("peak_rss_kb") ? all4.Counters.at("peak_rss_kb") / 1024 : 0;
        std::snprintf(a, sizeof a, "%.1f / %.1f MB", rss1, rss4);
        // The three devices beyond the first share the difference: 40 MB for one and 58 MB for
        // four give +6.0 MB.
        std::snprintf(b, sizeof b, "+%.1f MB per further device", (rss4 - rss1) / 3);
        row("  peak memory, 1 / 4 devices (process)", a, b);
    }

private:
    // Keyed by the full run name, including the argument and option suffixes.
    std::map<std::string, Figure> m_figures;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Unknown arguments end the program with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CTableReporter reporter;
    // Console output goes to stderr, so stdout carries only the summary table.
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The table is printed only after every selected benchmark has finished, since it reads all
    // their figures.
    reporter.PrintTable(std::cout);
    benchmark::Shutdown();
    return 0;
}

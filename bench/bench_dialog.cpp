// The dialog's responsiveness during an 8 MB burn and dump on the simulated
// device (100 us per request): how long the GUI thread's event loop went
// without running while the worker ran. A zero-interval timer fires on every
// pass of the loop; the gaps between its shots are what the user would wait
// for the dialog to answer. tools/bench.sh runs it and prints one line per
// transfer: the longest gap, the 99th percentile and the number of passes.
// The figures depend on the machine; nothing here fails on them.
#include "AppTestSupport.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

struct Gaps
{
    std::vector<double> Ms;   // one per pass of the loop
    double Seconds = 0;
};

Gaps LoopGapsWhile(const std::function<bool()>& busy)
{
    Gaps result;
    result.Ms.reserve(1 << 20);
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&]() {
        const qint64 now = clock.nsecsElapsed();
        result.Ms.push_back(static_cast<double>(now - last) / 1e6);
        last = now;
        if (!busy())
            loop.quit();
    });
    tick.start();
    loop.exec();
    result.Seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    return result;
}

void Report(const char* what, Gaps gaps)
{
    ASSERT_FALSE(gaps.Ms.empty());
    std::sort(gaps.Ms.begin(), gaps.Ms.end());
    const double longest = gaps.Ms.back();
    const double p99 = gaps.Ms[std::min(gaps.Ms.size() - 1, gaps.Ms.size() * 99 / 100)];
    std::printf("dialog %s 8 MB: %.2f s, longest event-loop gap %.2f ms, 99th percentile %.3f ms, "
                "%zu passes\n",
                what, gaps.Seconds, longest, p99, gaps.Ms.size());
    std::fflush(stdout);
}

class DialogBench : public AppTest
{
};

TEST_F(DialogBench, EventLoopGapsDuringAnEightMegabyteBurnAndDump)
{
    SimDeviceOptions options;
    options.ChipRow = 42;   // 8 MB
    options.LatencyUs = 100;
    InstallDevice(options);
    OpenedDialog();
    Click(1014);   // Get ID
    ASSERT_TRUE(m_dialog->Programmer().m_nFlashSize);
    std::vector<uint8_t> image(0x800000);
    std::mt19937 random(7);
    for (uint8_t& b : image)
        b = static_cast<uint8_t>(random());
    const QString path = TempPath("image.bin");
    ASSERT_TRUE(WriteFile(path, image));
    m_services.OpenAnswers.push_back(path);
    Click(1008);

    const auto busy = [this]() { return m_dialog->IsWorkerRunning() || m_dialog->Programmer().IsBusy(); };
    Click(1016);
    ASSERT_TRUE(m_dialog->IsWorkerRunning());
    const Gaps burn = LoopGapsWhile(busy);
    ASSERT_TRUE(WaitForWorker());
    ASSERT_EQ(m_services.Texts().last(), "The entire flash has updated, please replug-in device!");

    m_services.SaveAnswers.push_back(TempPath("dump.bin"));
    Click(1015);
    Click(1017);
    ASSERT_TRUE(m_dialog->IsWorkerRunning());
    const Gaps dump = LoopGapsWhile(busy);
    ASSERT_TRUE(WaitForWorker());
    ASSERT_EQ(m_services.Texts().last(), "Dump firmware has finished!");

    Report("burn", burn);
    Report("dump", dump);
}

} // namespace

// Cost of one refresh of the console's result rows (the 200 ms tick of a run) with 64 ports:
// the rows' throughput, counts, colours and last errors, and the repaint that follows.
#include "mainwindow.h"
#include "portenumeration.h"
#include "settingswnd.h"
#include "serialtest.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QTimer>
#include <QTreeWidget>

#include <memory>

namespace {

constexpr int Ports = 64;

struct Console {
    std::unique_ptr<MainWindow> window;
    SettingsWnd *console = nullptr;

    Console()
    {
        setSerialPortSource([] {
            QList<SerialPortDescription> ports;
            for (int i = 0; i < Ports; ++i) {
                SerialPortDescription port;
                port.portName = QStringLiteral("ttyKORU_BENCH%1").arg(i, 2, 10, QLatin1Char('0'));
                ports << port;
            }
            return ports;
        });
        window = std::make_unique<MainWindow>();
        window->show();
        console = window->testConsole();
        auto *tree = console->findChild<QTreeWidget *>(QStringLiteral("tr_comID"));
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            tree->topLevelItem(i)->setCheckState(0, Qt::Checked);
        console->refreshResultItems();
        console->findChild<QCheckBox *>(QStringLiteral("stopCheckBox"))->setChecked(false);
        // The ports do not exist, so the run holds 64 controllers and starts no worker; the
        // timer that would finish it is not served while the benchmark runs.
        console->startDispose();
        for (SerialTest *test : console->runControllers())
            test->serial->setLastError(0);
        // Only the refreshes the benchmark makes: the run's own 200 ms timer would finish it.
        for (QTimer *timer : console->findChildren<QTimer *>()) {
            if (timer->interval() == 200)
                timer->stop();
        }
        QCoreApplication::processEvents();
    }
    ~Console()
    {
        // The run holds no worker, so stopping and finishing it is immediate; it frees the
        // 64 controllers, which a window closed during a run would leave to the process's end.
        console->stopDispose();
        console->stopHandle();
        window.reset();
        setSerialPortSource(nullptr);
    }

    // The workers' counters move on between two refreshes, as in a run.
    void advance(qint64 step)
    {
        for (SerialTest *test : console->runControllers()) {
            test->sendTotalCount += step;
            test->recvTotalCount += step - 1;
        }
    }
};

void BM_ResultRefresh64(benchmark::State &state)
{
    Console c;
    for (auto _ : state) {
        c.advance(4093);
        c.console->updateResult();
    }
    state.SetItemsProcessed(state.iterations() * Ports);
}
BENCHMARK(BM_ResultRefresh64)->Unit(benchmark::kMicrosecond);

void BM_ResultRefreshAndRepaint64(benchmark::State &state)
{
    Console c;
    for (auto _ : state) {
        c.advance(4093);
        c.console->updateResult();
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * Ports);
}
BENCHMARK(BM_ResultRefreshAndRepaint64)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The tester's window on the simulated machine, as a user meets it: the console lists the
// machine's COM ports labelled with their cards, after the computer's own ports, and a run
// ticked and started on two ports joined by a null modem shows its counts and no error. The
// status bar says which machine is hosted. A picture of the window after the run is left in the
// test's build folder (console-on-machine.png). A machine with an RS232-CARD lists its ports
// under its model's name.
#include <koru_simhost/package_machine.h>

#include "paced_machine.h"

#include "console_fixture.h"
#include "hostedmachine.h"
#include "machinestatus.h"
#include "mainwindow.h"
#include "settingswnd.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

using namespace consoletest;

class ConsoleMachineTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir workDir;
    QString previousDir;

    template <typename T> static T *child(MainWindow &window, const char *name)
    {
        T *w = window.testConsole()->findChild<T *>(QLatin1String(name));
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(workDir.isValid());
        previousDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(workDir.path())); // the run's log file goes here
    }
    void cleanupTestCase() { QDir::setCurrent(previousDir); }

    void theMachinesPortsAreListedByCardAndRunThroughTheStack()
    {
        const QString folder = workDir.filePath("machine");
        HostedMachine machine;
        QVERIFY2(machine.start({MachineChoice::Kind::Folder, folder, QString()}), qPrintable(machine.errorText()));
        setSerialPortSource([&machine] { return HostedMachine::systemAndMachinePorts(&machine); });
        {
            MainWindow window;
            QLabel *status = showMachineStatus(&window, machine);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QCOMPARE(status->text(), QStringLiteral("Simulated machine: %1 (12 COM ports)").arg(folder));

            // Every COM port of both cards, labelled with its card's model.
            auto *idTree = child<QTreeWidget>(window, "tr_comID");
            const QStringList texts = topLevelTexts(idTree);
            for (int n = 2; n <= 9; ++n)
                QVERIFY2(texts.contains(QStringLiteral("COM%1, PCI-T420 Port").arg(n)), qPrintable(texts.join('|')));
            for (int n = 10; n <= 13; ++n)
                QVERIFY2(texts.contains(QStringLiteral("COM%1, PCIE-T320 Port").arg(n)), qPrintable(texts.join('|')));

            // COM2 and COM3 share a null modem: a counted full-duplex run at 9600, where a run's
            // quiet-line windows last about two seconds (a busy host cannot end it early).
            for (const QString &port : {QStringLiteral("COM2"), QStringLiteral("COM3")}) {
                QTreeWidgetItem *item = itemWithText(idTree, port + ", PCI-T420 Port");
                QVERIFY(item);
                clickCheckBox(idTree, item);
                clickItem(idTree, item);
                QVERIFY(chooseText(child<QComboBox>(window, "cb_runmode"), "Full-duplex"));
                QVERIFY(chooseText(child<QComboBox>(window, "cb_baudrate"), "9600"));
            }
            retype(child<QLineEdit>(window, "increPatternLineEdit"), "512");
            retype(child<QLineEdit>(window, "SendTimesCountlineEdit"), "4");
            QVERIFY(child<QRadioButton>(window, "cyclicTimesRadioButton")->isChecked());
            QTest::mouseClick(child<QPushButton>(window, "startPushButton"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!window.testConsole()->isTestRunning() &&
                                         child<QPushButton>(window, "startPushButton")->isEnabled(),
                                     60000);
            // A picture of the window after the run, for a person to look at.
            const QImage picture = window.grab().toImage();
            QCOMPARE(picture.size(), window.size() * window.devicePixelRatioF());
            QVERIFY(picture.save(QStringLiteral(KORU_PICTURE_DIR "/console-on-machine.png")));
            auto *results = child<QTreeWidget>(window, "tr_perResult");
            for (const QString &port : {QStringLiteral("COM2"), QStringLiteral("COM3")}) {
                QTreeWidgetItem *row = itemWithText(results, port);
                QVERIFY2(row, qPrintable(port));
                QCOMPARE(row->text(2), QStringLiteral("%L1").arg(2048)); // sent
                QCOMPARE(row->text(3), QStringLiteral("%L1").arg(2048)); // received and checked
                QCOMPARE(row->text(4), QString());                       // no error
            }
        }
        setSerialPortSource(nullptr);
    }

    // An RS232-CARD is listed under its model's name like every card. The console's run-mode
    // label stays empty on its ports as on every card port: the driver publishes the interface in
    // the port's hardware key and does not answer the electrical-mode request the label asks.
    void anRs232CardsPortsAreListedWithItsModel()
    {
        const QString folder = workDir.filePath("rs232");
        const QString description = workDir.filePath("rs232.toml");
        {
            QFile file(description);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("legacy_com_ports = [1]\n"
                       "[[slot]]\nslot = 1\n[slot.card]\nmodel = \"RS232-CARD\"\nports = 2\nboard_id = 3\n"
                       "interface_modes = [\"rs485\", \"rs422\"]\n"
                       "[[slot]]\nslot = 2\n[slot.card]\nmodel = \"PCIE-T220\"\nports = 2\nboard_id = 4\n");
        }
        HostedMachine machine;
        QVERIFY2(machine.start({MachineChoice::Kind::Folder, folder, description}), qPrintable(machine.errorText()));
        setSerialPortSource([&machine] { return HostedMachine::systemAndMachinePorts(&machine); });
        {
            MainWindow window;
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            auto *idTree = child<QTreeWidget>(window, "tr_comID");
            const QStringList texts = topLevelTexts(idTree);
            for (const QString &expected : {QStringLiteral("COM2, RS232-CARD Port"), QStringLiteral("COM3, RS232-CARD Port"),
                                            QStringLiteral("COM4, PCIE-T220 Port"), QStringLiteral("COM5, PCIE-T220 Port")})
                QVERIFY2(texts.contains(expected), qPrintable(texts.join('|')));
            for (const QString &port : {QStringLiteral("COM2, RS232-CARD Port"), QStringLiteral("COM4, PCIE-T220 Port")}) {
                QTreeWidgetItem *item = itemWithText(idTree, port);
                QVERIFY(item);
                clickItem(idTree, item);
                QCOMPARE(idTree->selectedItems(), QList<QTreeWidgetItem *>{item});
                QCOMPARE(child<QLabel>(window, "runModelabel")->text(), QString());
            }
        }
        setSerialPortSource(nullptr);
    }

    void theCommandLineChoosesTheMachine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("description");
        const QString home = defaultMachineFolder();
        const int def = int(MachineChoice::Kind::DefaultFolder), dir = int(MachineChoice::Kind::Folder),
                  none = int(MachineChoice::Kind::None);
        QTest::newRow("nothing: the default folder") << QStringList{} << true << def << home << QString();
        QTest::newRow("another folder") << QStringList{"--machine", "/m"} << true << dir << "/m" << QString();
        QTest::newRow("folder with =") << QStringList{"--machine=/m"} << true << dir << "/m" << QString();
        QTest::newRow("another description")
            << QStringList{"--machine-description", "d.toml"} << true << def << home << "d.toml";
        QTest::newRow("none") << QStringList{"--no-machine"} << true << none << QString() << QString();
        QTest::newRow("other options are left alone")
            << QStringList{"-style", "fusion", "--machine", "/m"} << true << dir << "/m" << QString();
        QTest::newRow("a folder without its value") << QStringList{"--machine"} << false << 0 << QString() << QString();
        QTest::newRow("an empty folder") << QStringList{"--machine="} << false << 0 << QString() << QString();
        QTest::newRow("none and a folder")
            << QStringList{"--no-machine", "--machine", "/m"} << false << 0 << QString() << QString();
    }
    void theCommandLineChoosesTheMachine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, ok);
        QFETCH(int, kind);
        QFETCH(QString, folder);
        QFETCH(QString, description);
        MachineChoice choice;
        QString error;
        QCOMPARE(parseMachineChoice(QStringList{"porttester"} + arguments, &choice, &error), ok);
        if (!ok) {
            QVERIFY(!error.isEmpty());
            return;
        }
        QCOMPARE(int(choice.kind), kind);
        QCOMPARE(choice.folder, folder);
        QCOMPARE(choice.descriptionFile, description);
    }

    void aFolderAnotherProgramHostsIsReportedAndNoPortIsListed()
    {
        const QString folder = workDir.filePath("held");
        HostedMachine first;
        QVERIFY(first.start({MachineChoice::Kind::Folder, folder, QString()}));
        HostedMachine second;
        QVERIFY(!second.start({MachineChoice::Kind::Folder, folder, QString()}));
        QVERIFY2(second.errorText().contains("already hosted"), qPrintable(second.errorText()));
        QVERIFY(second.serialPorts().isEmpty());
        QVERIFY(second.summary().startsWith("No simulated machine: " + folder + " cannot be hosted"));
        HostedMachine none;
        QVERIFY(!none.start({MachineChoice::Kind::None, QString(), QString()}));
        QCOMPARE(none.summary(), QStringLiteral("No simulated machine"));
    }
};

QTEST_MAIN(ConsoleMachineTest)
#include "console_machine_test.moc"

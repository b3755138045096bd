// The Add COM ID dialog and the console slots that show it and add its names.
#include "console_fixture.h"

#include "addiddlg.h"
#include "mainwindow.h"
#include "settingswnd.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace consoletest;

class ConsoleAddIdTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<FakePorts> ports;
    std::unique_ptr<MainWindow> window;
    QTreeWidget *idTree = nullptr;
    AddIDDlg *dialog = nullptr;

    template <typename T> T *inDialog(const char *name) const
    {
        T *w = dialog->findChild<T *>(QLatin1String(name));
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }

    // Opens the dialog, types the two numbers and presses OK.
    void addThroughTheDialog(const QString &startNo, const QString &amount)
    {
        window->testConsole()->addIDDlgShow();
        QVERIFY(dialog->isVisible());
        for (auto [field, text] : {std::pair{"le_startno", startNo}, std::pair{"le_amount", amount}}) {
            retype(inDialog<QLineEdit>(field), text);
        }
        QTest::mouseClick(inDialog<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
    }

private slots:
    void init()
    {
        ports = std::make_unique<FakePorts>(QList<SerialPortDescription>{plainPort("COM9")});
        window = std::make_unique<MainWindow>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        idTree = window->testConsole()->findChild<QTreeWidget *>(QStringLiteral("tr_comID"));
        dialog = window->testConsole()->findChild<AddIDDlg *>();
        QVERIFY(idTree && dialog);
    }
    void cleanup()
    {
        window.reset();
        ports.reset();
    }

    void dialogForm()
    {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Add COM ID"));
        QCOMPARE(dialog->size(), QSize(186, 127));
        QCOMPARE(inDialog<QLineEdit>("le_name")->text(), QStringLiteral("COM"));
        QVERIFY(!inDialog<QLineEdit>("le_name")->isEnabled());
        QCOMPARE(inDialog<QLineEdit>("le_startno")->text(), QStringLiteral("1"));
        QCOMPARE(inDialog<QLineEdit>("le_amount")->text(), QStringLiteral("1"));
        // The button that opens it is not offered.
        auto *button = window->testConsole()->findChild<QPushButton *>(QStringLiteral("pb_addID"));
        QVERIFY(button && !button->isVisible());
    }

    void validatorsLimitTheNumbers()
    {
        window->testConsole()->addIDDlgShow();
        QLineEdit *start = inDialog<QLineEdit>("le_startno");
        start->selectAll();
        QTest::keyClicks(start, "3000");
        QCOMPARE(start->text(), QStringLiteral("300"));
        QVERIFY(!start->hasAcceptableInput());
        QLineEdit *amount = inDialog<QLineEdit>("le_amount");
        amount->selectAll();
        QTest::keyClicks(amount, "0");
        QVERIFY(!amount->hasAcceptableInput());
    }

    void okSendsTheFieldsAndCancelSendsNothing()
    {
        QSignalSpy sent(dialog, &AddIDDlg::sendIDData);
        addThroughTheDialog("20", "4");
        QCOMPARE(sent.count(), 1);
        QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("COM"));
        QCOMPARE(sent.at(0).at(1).toInt(), 20);
        QCOMPARE(sent.at(0).at(2).toInt(), 4);

        window->testConsole()->addIDDlgShow();
        // The dialog keeps the values of its last use.
        QCOMPARE(inDialog<QLineEdit>("le_startno")->text(), QStringLiteral("20"));
        QTest::mouseClick(inDialog<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(sent.count(), 1);
    }

    void addsASeriesUnsortedAndUnchecked()
    {
        addThroughTheDialog("3", "2");
        QCOMPARE(topLevelTexts(idTree), (QStringList{"COM9", "COM3", "COM4"}));
        QTreeWidgetItem *com4 = itemWithText(idTree, "COM4");
        QCOMPARE(com4->checkState(0), Qt::Unchecked);
        QVERIFY(com4->flags() & Qt::ItemIsUserCheckable);
        // Ticking one sorts the tree, but a name without a port gives no result row.
        clickCheckBox(idTree, com4);
        QCOMPARE(topLevelTexts(idTree), (QStringList{"COM3", "COM4", "COM9"}));
        auto *results = window->testConsole()->findChild<QTreeWidget *>(QStringLiteral("tr_perResult"));
        QCOMPARE(results->topLevelItemCount(), 0);
    }

    void anExistingNameStopsTheSeries()
    {
        addThroughTheDialog("4", "1");
        MessageBoxCatcher boxes;
        addThroughTheDialog("3", "3");
        QTRY_COMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.at(0).title, QStringLiteral("Error"));
        QCOMPARE(boxes.boxes.at(0).text, QStringLiteral("COM4 already exist"));
        QCOMPARE(boxes.boxes.at(0).icon, QMessageBox::Critical);
        QCOMPARE(topLevelTexts(idTree), (QStringList{"COM9", "COM4", "COM3"}));
    }

    void nameSearchIgnoresCase()
    {
        MessageBoxCatcher boxes;
        window->testConsole()->addIDData(QStringLiteral("com"), 9, 1);
        QCOMPARE(boxes.texts(), QStringList{"com9 already exist"});
        QCOMPARE(idTree->topLevelItemCount(), 1);
    }

    void startNumberZeroAddsNothing()
    {
        MessageBoxCatcher boxes;
        addThroughTheDialog("0", "5");
        QTRY_COMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.at(0).title, QStringLiteral("Error"));
        QCOMPARE(boxes.boxes.at(0).text, QStringLiteral("COM0 can't insert to ID tree"));
        QCOMPARE(idTree->topLevelItemCount(), 1);
    }
};

QTEST_MAIN(ConsoleAddIdTest)
#include "console_addid_test.moc"

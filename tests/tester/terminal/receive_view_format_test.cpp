// The forms received bytes take in the terminal's views, and the trimming of the views.
#include "receiveviewformat.h"

#include <QTest>

using namespace receiveview;

class ReceiveViewFormatTest : public QObject
{
    Q_OBJECT

private slots:
    void forms_data();
    void forms();
    void groupPositions_data();
    void groupPositions();
    void keptTail_data();
    void keptTail();
};

void ReceiveViewFormatTest::forms_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("dots");
    QTest::newRow("empty") << QByteArray() << 0 << "" << "" << "";
    QTest::newRow("zero first") << QByteArray("\0AB", 3) << 0 << "" << "004142" << ".AB";
    QTest::newRow("printable edges") << QByteArray("\x20\x21\x7e\x7f") << 0 << QString::fromLatin1("\x20\x21\x7e\x7f")
                                     << "20217e7f" << ".!~.";
    QTest::newRow("high bytes") << QByteArray("\x80\xa0\xff") << 0 << QString::fromLatin1("\x80\xa0\xff") << "80a0ff"
                                << "...";
    QTest::newRow("nine bytes") << QByteArray("abcdefghi") << 0 << "abcdefghi" << "6162636465666768  69"
                                << "abcdefgh i";
    QTest::newRow("continuing a group") << QByteArray("abc") << 6 << "abc" << "6162  63" << "ab c";
}

void ReceiveViewFormatTest::forms()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, start);
    QFETCH(QString, text);
    QFETCH(QString, hex);
    QFETCH(QString, dots);
    QCOMPARE(textUpToZero(bytes.constData(), bytes.size()), text);
    QCOMPARE(hexForm(bytes.constData(), bytes.size(), start), hex);
    QCOMPARE(dotForm(bytes.constData(), bytes.size(), start), dots);
}

void ReceiveViewFormatTest::groupPositions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isHex");
    QTest::addColumn<int>("position");
    QTest::newRow("hex empty") << "" << true << 0;
    QTest::newRow("hex three bytes") << "616263" << true << 3;
    QTest::newRow("hex full group") << "6162636465666768  " << true << 0;
    QTest::newRow("hex group and two") << "6162636465666768  6970" << true << 2;
    // A view trimmed in the middle of a group still ends with whole groups.
    QTest::newRow("hex trimmed front") << "62636465666768  69" << true << 1;
    QTest::newRow("dots empty") << "" << false << 0;
    QTest::newRow("dots three bytes") << "abc" << false << 3;
    QTest::newRow("dots full group") << "abcdefgh " << false << 0;
    QTest::newRow("dots trimmed front") << "cdefgh ijk" << false << 3;
}

void ReceiveViewFormatTest::groupPositions()
{
    QFETCH(QString, text);
    QFETCH(bool, isHex);
    QFETCH(int, position);
    QCOMPARE(isHex ? hexGroupPosition(text) : dotGroupPosition(text), position);
}

void ReceiveViewFormatTest::keptTail_data()
{
    QTest::addColumn<int>("oldSize");
    QTest::addColumn<int>("cap");
    QTest::addColumn<int>("incoming");
    QTest::addColumn<int>("kept");
    QTest::newRow("below the cap: all") << 100 << 100 << 50 << 100;
    QTest::newRow("over the cap") << 101 << 100 << 30 << 70;
    QTest::newRow("new part fills the cap") << 150 << 100 << 100 << 0;
    QTest::newRow("new part beyond the cap") << 150 << 100 << 400 << 0;
}

void ReceiveViewFormatTest::keptTail()
{
    QFETCH(int, oldSize);
    QFETCH(int, cap);
    QFETCH(int, incoming);
    QFETCH(int, kept);
    QString old;
    for (int i = 0; i < oldSize; ++i)
        old += QChar('a' + i % 26);
    const QString tail = receiveview::keptTail(old, cap, incoming);
    QCOMPARE(tail.size(), kept);
    QVERIFY(old.endsWith(tail));
}

QTEST_APPLESS_MAIN(ReceiveViewFormatTest)
#include "receive_view_format_test.moc"

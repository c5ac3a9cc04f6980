/*
 * Checks how long ChunkPacing::waitMs holds back the next read, given the bytes waiting and the
 * milliseconds since the last chunk. The data table gives both inputs and the wait expected, and
 * the test makes one call for each row.
 */
#include "chunkpacing.h"

#include <QTest>

class TestChunkPacing : public QObject
{
    Q_OBJECT
private slots:
    void waitBeforeTheNextRead_data();
    void waitBeforeTheNextRead();
};

void TestChunkPacing::waitBeforeTheNextRead_data()
{
    QTest::addColumn<qint64>("bytesWaiting");
    QTest::addColumn<qint64>("msSinceLastChunk");
    QTest::addColumn<qint64>("waitMs");

    constexpr qint64 interval = ChunkPacing::minimumIntervalMs;
    constexpr qint64 flood = ChunkPacing::tricklingBelowBytes;
    // A time of -1 means that no chunk came before: the wait is then 0, whether one byte is
    // waiting or none.
    QTest::newRow("first chunk, one byte") << qint64(1) << qint64(-1) << qint64(0);
    QTest::newRow("first chunk, nothing yet") << qint64(0) << qint64(-1) << qint64(0);
    QTest::newRow("trickle just after a chunk") << qint64(1) << qint64(0) << interval;
    QTest::newRow("trickle, part of the interval gone") << qint64(100) << qint64(3) << interval - 3;
    // Both values sit one short of their limits: still a trickle, still inside the interval, so
    // interval - (interval - 1) = 1 is left.
    QTest::newRow("trickle, one ms left") << flood - 1 << interval - 1 << qint64(1);
    QTest::newRow("trickle, interval over") << qint64(1) << interval << qint64(0);
    QTest::newRow("trickle, long after") << qint64(1) << qint64(5000) << qint64(0);
    QTest::newRow("flood just after a chunk") << flood << qint64(0) << qint64(0);
    QTest::newRow("full pipe just after a chunk") << qint64(256 * 1024) << qint64(0) << qint64(0);
}

void TestChunkPacing::waitBeforeTheNextRead()
{
    QFETCH(qint64, bytesWaiting);
    QFETCH(qint64, msSinceLastChunk);
    QFETCH(qint64, waitMs);
    QCOMPARE(ChunkPacing::waitMs(bytesWaiting, msSinceLastChunk), waitMs);
}

QTEST_APPLESS_MAIN(TestChunkPacing)
#include "tst_chunkpacing.moc"

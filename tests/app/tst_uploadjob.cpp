// An upload job whose board's 1200-baud touch stalls in the driver's close: the job still
// ends at the touch's bound, and says that bound. The stalled close comes from
// closestall, preloaded by the test's CTest entry.

#include "bootloadertouch.h"
#include "eventrecorder.h"
#include "ptypair.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"
#include "uploadjob.h"
#include "uploadrunner.h"
#include "uploadtexts.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <dlfcn.h>

namespace {

template <typename Function> Function found(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

} // namespace

class TestUploadJob : public QObject
{
    Q_OBJECT

private slots:
    // The figure is the bound the touch used, as whole seconds.
    void noBootloaderSaysTheBound_data()
    {
        QTest::addColumn<int>("ms");
        QTest::addColumn<QString>("figure");
        QTest::newRow("the default") << int(BootloaderTouch::defaultTimeout.count()) << "10";
        QTest::newRow("shortened") << 3000 << "3";
        QTest::newRow("not whole") << 1600 << "2";
    }
    void noBootloaderSaysTheBound()
    {
        QFETCH(int, ms);
        QFETCH(QString, figure);
        QCOMPARE(
            UploadTexts::noBootloader(QStringLiteral("ttyACM0"), std::chrono::milliseconds(ms)),
            QStringLiteral("The board on ttyACM0 did not come back in its bootloader within "
                           "%1 s: press its reset button twice, then Upload again.")
                .arg(figure));
    }

    void stalledTouchEndsAtItsBound()
    {
        const auto arm = found<void (*)(const char *, int)>("closestall_arm");
        const auto release = found<void (*)()>("closestall_release");
        const auto state = found<int (*)()>("closestall_state");
        if (!arm || !release || !state)
            QFAIL("run with closestall preloaded (LD_PRELOAD), as the CTest entry does");
        const LogSink previous = setLogSink([](const QString &) {});
        const PtyPair board;
        SerialPort sketch(QStringLiteral("ttyTest"), board.slavePath);
        SerialPortManager ports;
        UploadRunner runner;
        const Device leonardo(QJsonObject{{"name", "Leonardo"},
                                          {"device", "atmega32u4"},
                                          {"programmer", "avr109"},
                                          {"baud", "57600"},
                                          {"reset", Device::touch1200Value}});
        QCOMPARE(leonardo.reset(), Device::Reset::Touch1200);
        // No hold: its close would be the first on the node, and take the stall.
        UploadJob job({&sketch, BoardHold(), QStringLiteral("/tmp/fw.hex"), leonardo,
                       QStringLiteral("/bin/false"), QStringLiteral("/")},
                      &runner, &ports);
        QSignalSpy said(&job, &UploadJob::said);
        QSignalSpy ended(&job, &UploadJob::ended);
        const auto stall = std::chrono::milliseconds(BootloaderTouch::defaultTimeout) * 3 / 2;
        arm(QFile::encodeName(board.slavePath).constData(), int(stall.count()));

        QElapsedTimer clock;
        clock.start();
        job.begin();
        QCOMPARE(said.size(), 1); // resetting
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, int(stall.count()));
        QCOMPARE(state(), 1); // the touch's close is still held by the driver
        // A coarse timer may fire up to 5 % early.
        QVERIFY(clock.elapsed() >= BootloaderTouch::defaultTimeout.count() * 95 / 100 - 50);
        QCOMPARE(job.state(), UploadJob::State::Ended);
        QCOMPARE(job.ending(), UploadJob::Ending::NoBootloader);
        const QString sentence = said.constLast().constFirst().toString();
        QCOMPARE(sentence, UploadTexts::noBootloader(QStringLiteral("ttyTest"),
                                                     BootloaderTouch::defaultTimeout));
        QVERIFY2(
            sentence.contains(
                QStringLiteral(" within %1 s").arg(BootloaderTouch::defaultTimeout.count() / 1000)),
            qPrintable(sentence));
        release();
        QTRY_COMPARE(state(), 2);
        setLogSink(previous);
    }
};

QTEST_GUILESS_MAIN(TestUploadJob)
#include "tst_uploadjob.moc"

// Press to dialog: the time from an Upload press to the file dialog's call, with no other
// locks on the machine and with many held by another user (nobody, when run as root),
// and the longest the event loop went without turning meanwhile. Each press comes as the
// user's would: the look ahead made as Upload is pointed at, the press once it has
// answered or 200 ms later, whichever is first.
//   bench_lockpress [RUNS] [LOCKS]

#include "apppaths.h"
#include "dererivcontroller.h"
#include "serialport.h"
#include "serialportmanager.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Figures
{
    double median = 0;
    double worst = 0;
    qint64 longestGap = 0;
    int answeredFirst = 0; // presses made after the look ahead answered or gave up
};

double percentile(std::vector<double> values, double part)
{
    std::sort(values.begin(), values.end());
    return values.at(std::min(values.size() - 1, std::size_t(part * double(values.size()))));
}

Figures measure(DerErerivController &controller, int runs)
{
    QElapsedTimer clock;
    double pressedAt = 0;
    std::vector<double> times;
    controller.setFileChooser([&](QWidget *) {
        times.push_back(double(clock.nsecsElapsed()) / 1e6 - pressedAt);
        return QString(); // cancelled
    });
    qint64 last = 0, longest = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    clock.start();
    beat.start(5);
    int answeredFirst = 0;
    for (int i = 0; i < runs; ++i) {
        QEventLoop pause;
        QTimer::singleShot(20, &pause, &QEventLoop::quit);
        pause.exec();
        controller.lookAtBoardAhead(); // Upload pointed at
        QElapsedTimer pointedAt;
        pointedAt.start();
        while (controller.isLookingAhead() && pointedAt.elapsed() < 200) {
            QEventLoop waiting;
            QTimer::singleShot(2, &waiting, &QEventLoop::quit);
            waiting.exec();
        }
        answeredFirst += controller.isLookingAhead() ? 0 : 1;
        last = clock.elapsed(); // the gaps of the press only
        pressedAt = double(clock.nsecsElapsed()) / 1e6;
        controller.sendFileButtonAction();
    }
    return {percentile(times, 0.5), percentile(times, 1.0), longest, answeredFirst};
}

// Another user's locks, held until the returned process ends.
bool flood(QProcess *holder, int locks, const QString &file)
{
    QStringList arguments{QString::number(locks), file};
    if (::geteuid() == 0)
        arguments = QStringList{QStringLiteral("--user"), QStringLiteral("65534")} + arguments;
    holder->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder->start(QStringLiteral(LOCKFLOOD), arguments);
    if (!holder->waitForStarted() || !holder->waitForReadyRead(600000))
        return false;
    const QByteArray said = holder->readLine().trimmed();
    std::printf("lockflood: %s\n", said.constData());
    return said == "Held " + QByteArray::number(locks);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
    const int locks = argc > 2 ? std::atoi(argv[2]) : 200000;

    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("share/dereriv/etc"));
    QFile json(dir.filePath(QStringLiteral("share/dereriv/devices.json")));
    if (!json.open(QIODevice::WriteOnly) ||
        json.write(R"({"devices":[{"name":"Uno","device":"m328p","programmer":"arduino",)"
                   R"("baud":"115200"}]})") < 0)
        return 1;
    json.close();
    int master = -1, slave = -1;
    char name[256];
    if (::openpty(&master, &slave, name, nullptr, nullptr) < 0)
        return 1;
    SerialPortManager ports;
    SerialPort port(QStringLiteral("board"), QString::fromLocal8Bit(name));
    DerErerivController controller(AppPaths(dir.path()), &ports);
    QPlainTextEdit console;
    controller.setReceivedDataTextView(&console);
    controller.setSerialPort(&port);

    const Figures bare = measure(controller, runs);
    std::printf("no other locks:   median %.3f ms, worst %.2f ms, longest gap %lld ms, "
                "look ahead over first %d of %d\n",
                bare.median, bare.worst, qlonglong(bare.longestGap), bare.answeredFirst, runs);
    QProcess holder;
    QDir(dir.path()).mkpath(QStringLiteral("flood"));
    // Where that user may make its files.
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    ::chmod(QFile::encodeName(dir.filePath(QStringLiteral("flood"))).constData(), 0777);
    if (!flood(&holder, locks, dir.filePath(QStringLiteral("flood/lock"))))
        return 1;
    const Figures flooded = measure(controller, runs);
    std::printf("%d other locks: median %.3f ms, worst %.2f ms, longest gap %lld ms, "
                "look ahead over first %d of %d\n",
                locks, flooded.median, flooded.worst, qlonglong(flooded.longestGap),
                flooded.answeredFirst, runs);
    const double difference = flooded.median - bare.median;
    std::printf("difference of the medians: %.3f ms; target: |difference| <= 1 ms, "
                "longest gap <= 100 ms\n",
                difference);
    holder.closeWriteChannel(); // it ends once its locks are gone
    holder.waitForFinished(90000);
    return flooded.longestGap <= 100 && std::abs(difference) <= 1.0 ? 0 : 1;
}

// Upload overhead: the same hex file written into the simulated board by avrdude run
// directly and by the controller's upload action, timed from start to avrdude's last
// line; the ratio of the medians is what the application adds.

#include "apppaths.h"
#include "dererivcontroller.h"
#include "device.h"
#include "intelhexwriter.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "simulatorprocess.h"
#include "uploadcommand.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int runTimeoutMs = 120000;
constexpr double target = 1.02;
const QString doneLine = QStringLiteral("avrdude done.  Thank you.");
const QString prefix = QStringLiteral(DERERIV_BUILD_PREFIX);

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Milliseconds, or a negative number when the upload did not end with avrdude's done line.
double runDirect(const Device &profile, const QString &ptyPath, const QString &hexPath)
{
    QProcess avrdude;
    avrdude.setProcessChannelMode(QProcess::MergedChannels);
    avrdude.setWorkingDirectory(prefix + QStringLiteral("/share/dereriv/etc"));
    QByteArray output;
    QEventLoop loop;
    QObject::connect(&avrdude, &QProcess::readyRead, &loop, [&] { output += avrdude.readAll(); });
    QObject::connect(&avrdude, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&avrdude, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(runTimeoutMs, &loop, &QEventLoop::quit);

    QElapsedTimer clock;
    clock.start();
    avrdude.start(prefix + QStringLiteral("/libexec/dereriv/avrdude"),
                  avrdudeArguments(profile, ptyPath, hexPath));
    loop.exec();
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    output += avrdude.readAll();
    if (avrdude.state() != QProcess::NotRunning || avrdude.exitCode() != 0 ||
        !QString::fromUtf8(output).trimmed().endsWith(doneLine)) {
        std::fprintf(stderr, "direct run failed:\n%s\n", output.constData());
        return -1;
    }
    return elapsed;
}

// By lines of text, not blocks: the console may hold several lines in one block.
QString lastNonEmptyLine(const QTextDocument *document)
{
    const QStringList lines = document->toPlainText().split(QLatin1Char('\n'));
    for (auto line = lines.crbegin(); line != lines.crend(); ++line)
        if (!line->trimmed().isEmpty())
            return *line;
    return {};
}

// False when the upload to the selected port still runs after the time-out.
bool waitForUploadEnd(DerErerivController &controller)
{
    if (!controller.isUploadRunningOnSelectedPort())
        return true;
    QEventLoop loop;
    QObject::connect(&controller, &DerErerivController::uploadRunningOnSelectedPortChanged, &loop,
                     [&](bool running) {
                         if (!running)
                             loop.quit();
                     });
    QTimer::singleShot(runTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return !controller.isUploadRunningOnSelectedPort();
}

double runController(DerErerivController &controller)
{
    // A fresh console each run, so the done line seen is this run's.
    auto console = std::make_unique<QPlainTextEdit>();
    controller.setReceivedDataTextView(console.get());
    QEventLoop loop;
    QObject::connect(console->document(), &QTextDocument::contentsChanged, &loop, [&] {
        if (lastNonEmptyLine(console->document()) == doneLine)
            loop.quit();
    });
    QTimer::singleShot(runTimeoutMs, &loop, &QEventLoop::quit);

    QElapsedTimer clock;
    clock.start();
    controller.sendFileButtonAction();
    if (lastNonEmptyLine(console->document()) != doneLine)
        loop.exec();
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    // avrdude's last line comes before its exit, and the upload ends only once the child
    // has exited and its output is shown: the next run starts after that, untimed, or the
    // controller refuses it as one to a port that is still being written.
    if (!waitForUploadEnd(controller)) {
        std::fprintf(stderr, "controller run failed: the upload did not end\n");
        return -1;
    }
    const QString text = console->toPlainText();
    controller.setReceivedDataTextView(nullptr);
    if (lastNonEmptyLine(console->document()) != doneLine ||
        !text.contains(QLatin1String("flash verified"))) {
        std::fprintf(stderr, "controller run failed:\n%s\n", qPrintable(text));
        return -1;
    }
    return elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Upload overhead of the controller over avrdude alone"));
    parser.addHelpOption();
    QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Uploads of each kind."),
                                  QStringLiteral("n"), QStringLiteral("5"));
    QCommandLineOption sizeOption(QStringLiteral("kib"),
                                  QStringLiteral("Size of the image in KiB."), QStringLiteral("k"),
                                  QStringLiteral("30"));
    parser.addOption(runsOption);
    parser.addOption(sizeOption);
    parser.process(app);
    const int runs = std::max(1, parser.value(runsOption).toInt());
    const int kib = std::clamp(parser.value(sizeOption).toInt(), 1, 32);

    QTemporaryDir dir;
    const QString hexPath = dir.filePath(QStringLiteral("overhead.hex"));
    const QByteArray data = IntelHexWriter::randomFirmware(kib * 1024);
    if (!dir.isValid() || !IntelHexWriter::writeFile(hexPath, data)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(hexPath));
        return 1;
    }

    SimulatorProcess board;
    if (!board.start()) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(board.errorString()));
        return 1;
    }

    const Device profile(QJsonObject{{QStringLiteral("name"), QStringLiteral("Arduino Uno")},
                                     {QStringLiteral("device"), QStringLiteral("atmega328p")},
                                     {QStringLiteral("programmer"), QStringLiteral("arduino")},
                                     {QStringLiteral("baud"), 115200}});
    SerialPort port(QStringLiteral("simulated board"), board.ptyPath());
    SerialPortManager ports;
    DerErerivController controller(AppPaths(prefix), &ports);
    // The controller takes its profile from the catalogue; pick the one avrdude runs with.
    const auto matching = std::find_if(controller.availableDevices().begin(),
                                       controller.availableDevices().end(), [&](const Device &d) {
                                           return d.device_type() == profile.device_type() &&
                                                  d.programmer() == profile.programmer() &&
                                                  d.baud() == profile.baud();
                                       });
    if (matching == controller.availableDevices().end()) {
        std::fprintf(stderr, "no atmega328p/arduino/115200 profile in the catalogue\n");
        return 1;
    }
    controller.setDeviceIndex(int(matching - controller.availableDevices().begin()));
    controller.setSerialPort(&port);
    controller.setFileChooser([&](QWidget *) { return hexPath; });

    std::printf("upload overhead: %d KiB image, %d runs each, %d cores\n", kib, runs,
                QThread::idealThreadCount());
    std::vector<double> direct, throughController;
    for (int i = 0; i < runs; ++i) {
        // Alternate the order so a drifting machine favours neither side.
        for (int j = 0; j < 2; ++j) {
            const bool directFirst = i % 2 == 0;
            const bool isDirect = (j == 0) == directFirst;
            const double ms =
                isDirect ? runDirect(profile, board.ptyPath(), hexPath) : runController(controller);
            if (ms < 0)
                return 1;
            (isDirect ? direct : throughController).push_back(ms);
            std::printf("  run %d %-10s %8.1f ms\n", i + 1, isDirect ? "direct" : "controller", ms);
        }
    }
    const double directMedian = median(direct);
    const double controllerMedian = median(throughController);
    const double ratio = controllerMedian / directMedian;
    std::printf("median direct     %8.1f ms\n", directMedian);
    std::printf("median controller %8.1f ms\n", controllerMedian);
    // Each run's pair ran back to back, so their ratio is less exposed to a drifting load.
    std::vector<double> pairRatios;
    for (std::size_t i = 0; i < direct.size(); ++i)
        pairRatios.push_back(throughController[i] / direct[i]);
    std::printf("ratio             %8.3f (target <= %.2f: %s)\n", ratio, target,
                ratio <= target ? "met" : "missed");
    std::printf("median pair ratio %8.3f\n", median(pairRatios));
    controller.setSerialPort(nullptr);
    if (board.stop().isNull()) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(board.errorString()));
        return 1;
    }
    return ratio <= target ? 0 : 2;
}

// The README's screenshot: the app's own window, built by AppShell as main() builds it,
// uploading to the simulated board. The board's pty is announced to the port list as a
// USB CDC-ACM port through a umockdev testbed (run under umockdev-wrapper), so the
// window lists it like a plugged-in Uno. The board is paused (SIGSTOP) while the window
// is captured, so the picture always shows the upload halfway; avrdude waits far longer
// for an answer than the pause lasts.
//
//   umockdev-wrapper screenshothost OUTPUT.png   (an X display in DISPLAY; see
//   scripts/make-screenshot.sh)

// glib's headers name a member "signals", which Qt's headers make a keyword: first.
#include <umockdev.h>

#include "apppaths.h"
#include "appshell.h"
#include "dererivcontroller.h"
#include "intelhexwriter.h"
#include "mainwindow.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "simulatorprocess.h"
#include "translations.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <signal.h>

#include <cstdio>

namespace {

constexpr int startTimeoutMs = 10000;
constexpr int uploadTimeoutMs = 60000;
constexpr int paintDelayMs = 500;
constexpr int hashMarksToWaitFor = 28; // of avrdude's 50

int fail(const QString &why)
{
    std::fprintf(stderr, "screenshothost: %s\n", qPrintable(why));
    return 1;
}

bool announcePort(UMockdevTestbed *testbed, const QString &devicePath)
{
    // No node of umockdev's: DEVNAME is the simulator's real pty, which avrdude opens.
    const QByteArray description =
        QStringLiteral("P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\nE: SUBSYSTEM=usb\n"
                       "E: DEVTYPE=usb_device\nA: idVendor=2341\nA: idProduct=0043\n\n"
                       "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0\nE: SUBSYSTEM=usb\n"
                       "E: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\n\n"
                       "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0\n"
                       "E: DEVNAME=%1\nE: SUBSYSTEM=tty\nE: MAJOR=166\nE: MINOR=0\n")
            .arg(devicePath)
            .toUtf8();
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, description.constData(), &error)) {
        std::fprintf(stderr, "umockdev: %s\n", error ? error->message : "cannot add device");
        g_clear_error(&error);
        return false;
    }
    return true;
}

// The "Writing | ###" line as it grows. The console keeps a few lines to a paragraph,
// joined by line separators.
int hashMarksWritten(const QPlainTextEdit *console)
{
    for (QTextBlock block = console->document()->lastBlock(); block.isValid();
         block = block.previous()) {
        const QString text = block.text();
        const qsizetype start = text.lastIndexOf(QLatin1String("Writing |"));
        if (start < 0)
            continue;
        const qsizetype end = text.indexOf(QChar::LineSeparator, start);
        return int(text.mid(start, end < 0 ? -1 : end - start).count(QLatin1Char('#')));
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dereriv"));
    QApplication::setDesktopFileName(QStringLiteral("dereriv"));
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 2)
        return fail(QStringLiteral("usage: umockdev-wrapper screenshothost OUTPUT.png"));
    const QString output = arguments.at(1);

    QTemporaryDir dir;
    // A sketch's worth of firmware: long enough for a progress bar to show.
    const QByteArray firmware = IntelHexWriter::randomFirmware(24 * 1024);
    const QString hexPath = dir.filePath(QStringLiteral("Blink.ino.hex"));
    if (!dir.isValid() || !IntelHexWriter::writeFile(hexPath, firmware))
        return fail(QStringLiteral("cannot write the firmware file"));

    QProcess board;
    board.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    board.start(SimulatorProcess::program(), {QStringLiteral("--die-with-parent")});
    const QDeadlineTimer deadline(startTimeoutMs);
    while (!board.canReadLine() && !deadline.hasExpired())
        board.waitForReadyRead(int(deadline.remainingTime()));
    const QString ptyPath = QString::fromLocal8Bit(board.readLine().trimmed());
    if (ptyPath.isEmpty())
        return fail(QStringLiteral("the simulated board did not start"));

    // Before the port list's monitor exists, so the port is there at start, unannounced.
    UMockdevTestbed *testbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment())
        return fail(QStringLiteral("run me under umockdev-wrapper"));
    if (!announcePort(testbed, ptyPath))
        return 1;

    // As main() does, from beside the app's executable.
    const AppPaths paths = AppPaths::fromExecutableDir(QApplication::applicationDirPath());
    installTranslations(paths);
    AppShell shell(paths);
    DerErerivController *controller = shell.controller();
    MainWindow *window = shell.window();
    window->resize(900, 560);
    window->show();

    SerialPort *port = nullptr;
    for (SerialPort *candidate : controller->serialPortManager()->availablePorts())
        if (candidate->path() == ptyPath)
            port = candidate;
    if (!port)
        return fail(QStringLiteral("the port list does not show the simulated board"));
    controller->setSerialPort(port);
    controller->setFileChooser([hexPath](QWidget *) { return hexPath; });

    int status = 1;
    QTimer::singleShot(paintDelayMs, window, [&] {
        if (auto *upload = window->findChild<QAbstractButton *>(QStringLiteral("uploadButton")))
            upload->click();
        else
            controller->sendFileButtonAction();
    });
    QPlainTextEdit *console = controller->receivedDataTextView();
    bool captured = false;
    QObject::connect(console, &QPlainTextEdit::textChanged, window, [&] {
        if (!captured && hashMarksWritten(console) >= hashMarksToWaitFor) {
            captured = true;
            ::kill(pid_t(board.processId()), SIGSTOP);
            QTimer::singleShot(paintDelayMs, window, [&] {
                status = QProcess::execute(
                    QStringLiteral("import"),
                    {QStringLiteral("-window"), QString::number(window->winId()), output});
                ::kill(pid_t(board.processId()), SIGCONT);
            });
        }
        if (console->toPlainText().contains(QLatin1String("avrdude done.")))
            QTimer::singleShot(0, &app, &QApplication::quit);
    });
    QTimer::singleShot(uploadTimeoutMs, &app, [&] {
        fail(QStringLiteral("the upload did not end:\n") + console->toPlainText());
        status = 1;
        QApplication::quit();
    });
    app.exec();
    board.terminate();
    board.waitForFinished();
    g_object_unref(testbed);
    if (!captured)
        return fail(QStringLiteral("the upload never got halfway:\n") + console->toPlainText());
    return status;
}

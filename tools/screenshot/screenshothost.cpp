// The README's screenshots: the app's own window, built by AppShell as main() builds it,
// at its first size: as it starts ("start"), with a Mega 2560 plugged in while the Uno
// profile is selected ("hint"), or once an upload to the simulated board has finished
// ("upload"), with avrdude's modem-line calls answered as a real port answers them. The board's
// pty is announced to the port list as a USB CDC-ACM port through a umockdev testbed
// (run under umockdev-wrapper), so the window lists it like a plugged-in Uno. The
// picture is taken of the screen around the window's frame, so that the window
// manager's title bar shows too.
//
//   umockdev-wrapper screenshothost start|hint|upload OUTPUT.png   (an X display with a
//   window manager in DISPLAY; see scripts/make-screenshot.sh)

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
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int startTimeoutMs = 10000;
constexpr int uploadTimeoutMs = 60000;
constexpr int paintDelayMs = 1000;

int fail(const QString &why)
{
    std::fprintf(stderr, "screenshothost: %s\n", qPrintable(why));
    return 1;
}

bool announcePort(UMockdevTestbed *testbed, const QString &devicePath, bool mega)
{
    // No node of umockdev's: DEVNAME is the simulator's real pty, which avrdude opens.
    const QByteArray description =
        QStringLiteral("P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\nE: SUBSYSTEM=usb\n"
                       "E: DEVTYPE=usb_device\nA: idVendor=2341\nA: idProduct=%2\n"
                       "A: product=%3\nA: manufacturer=Arduino (www.arduino.cc)\n"
                       "A: serial=85734323430351D0D0A1\n\n"
                       "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0\nE: SUBSYSTEM=usb\n"
                       "E: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\n\n"
                       "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0\n"
                       "E: DEVNAME=%1\nE: SUBSYSTEM=tty\nE: MAJOR=166\nE: MINOR=0\n")
            .arg(devicePath, mega ? QStringLiteral("0042") : QStringLiteral("0043"),
                 mega ? QStringLiteral("Arduino Mega 2560") : QStringLiteral("Arduino Uno"))
            .toUtf8();
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, description.constData(), &error)) {
        std::fprintf(stderr, "umockdev: %s\n", error ? error->message : "cannot add device");
        g_clear_error(&error);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dereriv"));
    QApplication::setDesktopFileName(QStringLiteral("dereriv"));
    const QStringList arguments = QApplication::arguments();
    const QStringList modes = {QStringLiteral("start"), QStringLiteral("hint"),
                               QStringLiteral("upload")};
    if (arguments.size() != 3 || !modes.contains(arguments.at(1)))
        return fail(QStringLiteral("usage: umockdev-wrapper screenshothost start|hint|upload "
                                   "OUTPUT.png"));
    const QString mode = arguments.at(1);
    const QString output = arguments.at(2);

    // avrdude, the app's child, answered as a real port answers: no ioctl error of the pty.
    const QString modemLines =
        QApplication::applicationDirPath() + QStringLiteral("/libdereriv_modemlines.so");
    // First: umockdev's own preload hands calls it does not emulate to libc itself.
    const QByteArray umockdev = qgetenv("LD_PRELOAD");
    qputenv("LD_PRELOAD",
            QFile::encodeName(modemLines) + (umockdev.isEmpty() ? "" : " ") + umockdev);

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
    if (!announcePort(testbed, ptyPath, mode == QLatin1String("hint")))
        return 1;

    // As main() does, from beside the app's executable.
    const AppPaths paths = AppPaths::fromExecutableDir(QApplication::applicationDirPath());
    installTranslations(paths);
    AppShell shell(paths);
    DerErerivController *controller = shell.controller();
    MainWindow *window = shell.window();
    window->show();

    SerialPort *port = nullptr;
    for (SerialPort *candidate : controller->serialPortManager()->availablePorts())
        if (candidate->path() == ptyPath)
            port = candidate;
    if (!port)
        return fail(QStringLiteral("the port list does not show the simulated board"));
    if (mode != QLatin1String("start"))
        controller->setSerialPort(port);
    controller->setFileChooser([hexPath](QWidget *) { return hexPath; });

    int status = 1;
    bool captured = false;
    const auto capture = [&] {
        captured = true;
        QTimer::singleShot(paintDelayMs, window, [&] {
            const QRect frame = window->frameGeometry();
            // PNG24: in colour, even where the picture has little of it.
            status = QProcess::execute(
                QStringLiteral("import"),
                {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                 QStringLiteral("%1x%2+%3+%4")
                     .arg(frame.width())
                     .arg(frame.height())
                     .arg(frame.x())
                     .arg(frame.y()),
                 QStringLiteral("+repage"), QStringLiteral("PNG24:") + output});
            QApplication::quit();
        });
    };
    QTimer::singleShot(paintDelayMs, window, [&] {
        if (mode != QLatin1String("upload"))
            capture();
        else if (auto *upload =
                     window->findChild<QAbstractButton *>(QStringLiteral("uploadButton")))
            upload->click();
        else
            controller->sendFileButtonAction();
    });
    QPlainTextEdit *console = controller->receivedDataTextView();
    // Finished: avrdude has exited and all it wrote is shown.
    QObject::connect(controller, &DerErerivController::runningUploadPortsChanged, window,
                     [&](const QStringList &ports) {
                         if (!ports.isEmpty() || captured)
                             return;
                         capture();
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
        return fail(QStringLiteral("the upload did not finish:\n") + console->toPlainText());
    if (mode != QLatin1String("upload"))
        return status;
    if (!console->toPlainText().contains(QLatin1String("bytes of flash verified")))
        return fail(QStringLiteral("the upload failed:\n") + console->toPlainText());
    // What no real board gives: the pty's own answer to a modem-line call.
    if (console->toPlainText().contains(QLatin1String("TIOCM")))
        return fail(QStringLiteral("avrdude's modem-line calls failed:\n") +
                    console->toPlainText());
    return status;
}

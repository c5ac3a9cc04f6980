#include "mainwindow.h"

#include "announcer.h"
#include "appdelegate.h"
#include "apppaths.h"
#include "boardlisthelp.h"
#include "dererivcontroller.h"
#include "portdescription.h"
#include "portlistmodel.h"
#include "serialport.h"
#include "stopguard.h"
#include "ui_mainwindow.h"
#include "uploadconsole.h"
#include "visibletext.h"
#include "wheelguard.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStringListModel>
#include <QStyle>
#include <QTimer>
#include <QtMath>

namespace {

// avrdude's lines are written for a terminal of 80 columns: its progress bars, its tables
// of parts and memories.
constexpr int kConsoleColumns = 80;

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), m_ui(std::make_unique<Ui::MainWindow>())
{
    m_ui->setupUi(this);
    // The console takes its own font at the first press. A second font engine loaded
    // before the first paint would cost as much as all the rest of our start-up, so the
    // window is first sized by what a fixed-pitch font of that size almost always is
    // (0.61 em a character, 1.2 em a line), and fitted to the real one once painted.
    const qreal em =
        UploadConsole::fontPointSize * m_ui->receivedDataTextView->logicalDpiY() / 72.0;
    fitConsole(qCeil(kConsoleColumns * 0.61 * em), qCeil(0.61 * em), qCeil(1.2 * em));
    // The first window is no larger than the screen it opens on, whatever its scale, so
    // that the status line is not off its edge.
    const QSize room = screen()->availableGeometry().size();
    resize(size().boundedTo(room));

    m_messageLabel = new QLabel(m_ui->statusBar);
    m_messageLabel->setObjectName(QStringLiteral("messageLabel"));
    m_messageLabel->setTextFormat(Qt::PlainText);
    // A long message (a path) is cut at the window's edge rather than widening it; the
    // tooltip and the system log have it whole.
    m_messageLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_ui->statusBar->addWidget(m_messageLabel, 1);
    m_announcer = new Announcer(this, m_messageLabel);
    m_uploadsLabel = new QLabel(m_ui->statusBar);
    m_uploadsLabel->setObjectName(QStringLiteral("uploadsLabel"));
    m_uploadsLabel->setTextFormat(Qt::PlainText);
    m_ui->statusBar->addPermanentWidget(m_uploadsLabel);

    QPalette warning = m_ui->portAccessLabel->palette();
    const bool darkTheme = warning.color(QPalette::Window).lightness() < 128;
    warning.setColor(QPalette::WindowText,
                     darkTheme ? QColor(0xff, 0x7b, 0x63) : QColor(0xa5, 0x1d, 0x2d));
    m_ui->portAccessLabel->setPalette(warning);
    m_ui->portAccessWarning->hide();
    m_ui->profileHintLabel->setPalette(warning);
    m_ui->profileHintLabel->hide();
    m_ui->profileLineLabel->hide();

    new StopGuard(this, m_ui->actionStopUpload, m_ui->stopButton);
    auto *wheel = new WheelGuard(this);
    for (QComboBox *choice : {m_ui->portComboBox, m_ui->deviceComboBox, m_ui->baudRateComboBox}) {
        wheel->guard(choice);
        m_announcer->sayValueChanges(choice);
    }
}

MainWindow::~MainWindow() = default;

void MainWindow::bind(DerErerivController *controller, AppDelegate *delegate, const AppPaths &paths)
{
    m_controller = controller;
    m_delegate = delegate;
    m_avrdudePath = paths.auxiliaryExecutable(QStringLiteral("avrdude"));
    delegate->setWindow(this);
    controller->setReceivedDataTextView(m_ui->receivedDataTextView);
    controller->setOpenCloseButton(m_ui->openCloseButton);
    bindOpenClose();
    bindUpload();
    bindStop();
    bindMenus(paths);
    bindMessages();
    bindConsole();
    bindProfileChoice();
    bindBaudChoice();
    bindPortChoice();
}

void MainWindow::bindOpenClose()
{
    // Every way of pressing the toggle flips it first: a click, Space, Return and a
    // screen reader's Toggle action, which emits no click at all.
    connect(m_ui->openCloseButton, &QPushButton::toggled, this, &MainWindow::openCloseToggled);
    connect(m_ui->actionOpenClosePort, &QAction::triggered, this, &MainWindow::openOrClosePort);
    connect(m_controller, &DerErerivController::serialPortOpenChanged, this,
            &MainWindow::showPortOpen);
}

void MainWindow::bindUpload()
{
    connect(m_ui->uploadButton, &QPushButton::clicked, this, &MainWindow::upload);
    connect(m_ui->actionUploadHexFile, &QAction::triggered, this, &MainWindow::upload);
    // Signs that a press is coming: the board's lock is looked at meanwhile, so that the
    // press need not wait for /proc/locks, whose length another user controls.
    m_ui->uploadButton->installEventFilter(this);
    connect(m_ui->actionUploadHexFile, &QAction::hovered, m_controller,
            &DerErerivController::lookAtBoardAhead);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_ui->uploadButton &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::Enter))
        m_controller->lookAtBoardAhead();
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::bindStop()
{
    connect(m_ui->stopButton, &QPushButton::clicked, m_ui->actionStopUpload, &QAction::trigger);
    connect(m_ui->actionStopUpload, &QAction::triggered, m_controller,
            &DerErerivController::stopUpload);
    connect(m_ui->actionStopAllUploads, &QAction::triggered, m_controller,
            &DerErerivController::stopAllUploads);
    connect(m_controller, &DerErerivController::uploadRunningOnSelectedPortChanged, this,
            &MainWindow::showStop);
    connect(m_controller, &DerErerivController::runningUploadPortsChanged, this,
            &MainWindow::showRunningUploads);
    showStop();
    showRunningUploads(m_controller->runningUploadPorts());
}

void MainWindow::bindMenus(const AppPaths &paths)
{
    // The same way out as closing the window, so the ports are closed on the way.
    connect(m_ui->actionQuit, &QAction::triggered, this, &QWidget::close);
    connect(m_ui->actionAbout, &QAction::triggered, this, &MainWindow::showAbout);
    connect(m_ui->actionBoardList, &QAction::triggered, this,
            [this, catalogue = paths.resourcePath(QStringLiteral("devices.json"))] {
                BoardListHelp::show(catalogue, this);
            });
}

void MainWindow::bindMessages()
{
    connect(m_controller, &DerErerivController::messageSaid, this, &MainWindow::showMessage);
    connect(m_controller, &DerErerivController::serialPortChanged, this, [this] {
        dropMessage(MessageLasts::UntilChoiceChanges);
        dropMessage(MessageLasts::WhileUploadRuns);
    });
    connect(m_controller, &DerErerivController::deviceChanged, this,
            [this] { dropMessage(MessageLasts::UntilChoiceChanges); });
    connect(m_controller, &DerErerivController::uploadRunningOnSelectedPortChanged, this,
            [this](bool running) {
                if (!running)
                    dropMessage(MessageLasts::WhileUploadRuns);
            });
    connect(m_controller, &DerErerivController::bootloaderReached, this,
            [this] { dropMessage(MessageLasts::UntilBootloader); });
    // Without a profile nothing can be uploaded; the reason is not only for the log.
    showMessage(m_controller->catalogueProblem());
}

void MainWindow::bindConsole()
{
    connect(m_ui->receivedDataTextView->document(), &QTextDocument::contentsChanged, this,
            &MainWindow::describeConsole);
}

void MainWindow::bindProfileChoice()
{
    // A plain list model: the combo box's own makes an item object for each of thousands.
    QStringList profileNames;
    profileNames.reserve(qsizetype(m_controller->availableDevices().size()));
    for (const Device &device : m_controller->availableDevices()) {
        // Text beyond what any screen shows is still laid out in full, on every paint.
        const QString name = device.description();
        profileNames << (name.isNull() ? tr("(unnamed profile)") : visibleText(name));
    }
    m_ui->deviceComboBox->setModel(new QStringListModel(profileNames, m_ui->deviceComboBox));
    connect(m_ui->deviceComboBox, &QComboBox::activated, m_controller,
            &DerErerivController::setDeviceIndex);
    connect(m_controller, &DerErerivController::deviceChanged, this, &MainWindow::showProfile);
    showProfile();
}

void MainWindow::bindBaudChoice()
{
    for (int rate : m_controller->availableBaudRates())
        m_ui->baudRateComboBox->addItem(QString::number(rate), rate);
    m_ui->baudRateComboBox->setCurrentIndex(m_controller->availableBaudRates().isEmpty() ? -1 : 0);
    // The choice is the selected port's line speed: given to the selected one whenever
    // the choice changes (and to each port as it is selected, in showSerialPort), so it
    // holds at the next open and, for an open port, at once.
    connect(m_ui->baudRateComboBox, &QComboBox::currentIndexChanged, this,
            &MainWindow::applyBaudRate);
    connect(m_ui->baudRateComboBox, &QComboBox::currentIndexChanged, this,
            [this, description = m_ui->baudRateComboBox->accessibleDescription()] {
                describeChoice(m_ui->baudRateComboBox, description);
            });
    describeChoice(m_ui->baudRateComboBox, m_ui->baudRateComboBox->accessibleDescription());
}

void MainWindow::bindPortChoice()
{
    // Each arrival and departure changes rows of the choice, never the whole of it.
    m_portList = new PortListModel(m_controller->serialPortManager(), this);
    m_ui->portComboBox->setModel(m_portList);
    connect(m_portList, &QAbstractItemModel::rowsInserted, this, &MainWindow::showPortCount);
    connect(m_portList, &QAbstractItemModel::rowsRemoved, this, &MainWindow::showPortCount);
    connect(m_portList, &QAbstractItemModel::dataChanged, this, &MainWindow::showChangedPorts);
    connect(m_controller, &DerErerivController::serialPortChanged, this,
            &MainWindow::showSerialPort);
    connect(m_ui->portComboBox, &QComboBox::activated, this, &MainWindow::choosePort);
    showPortCount();
    showSelectedPort();
}

void MainWindow::showSerialPort(SerialPort *port)
{
    // All that follows the selected port, in this one order.
    m_portList->renew(port);
    showSelectedPort();
    applyBaudRate();
    showStop();
}

void MainWindow::showChangedPorts(const QModelIndex &first, const QModelIndex &last)
{
    const int selected = m_portList->rowOf(m_controller->serialPort());
    if (selected >= first.row() && selected <= last.row())
        showSelectedPort();
}

void MainWindow::choosePort(int row)
{
    m_controller->setSerialPort(m_portList->portAt(row));
}

void MainWindow::describeConsole()
{
    // While the console is empty its placeholder is what it says; a reader is told it too.
    QPlainTextEdit *console = m_ui->receivedDataTextView;
    const QString description =
        console->document()->isEmpty() ? console->placeholderText() : QString();
    if (console->accessibleDescription() != description)
        console->setAccessibleDescription(description);
}

void MainWindow::fitConsole(int linesWidth, int characterWidth, int lineSpacing)
{
    // Wide enough that a line of avrdude's is read whole, also once a scroll bar has
    // appeared beside a full console; never narrower than the user or the layout made it.
    QPlainTextEdit *console = m_ui->receivedDataTextView;
    const QMargins layout = centralWidget()->layout()->contentsMargins();
    const int margins =
        2 * qCeil(console->document()->documentMargin()) + 2 * console->frameWidth();
    const int wanted = linesWidth + characterWidth + margins +
                       console->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, console) +
                       layout.left() + layout.right();
    // But never wider than the screen: at a large scale the lines wrap instead.
    const int room = screen()->availableGeometry().width();
    if (width() < qMin(wanted, room))
        resize(qMin(wanted, room), height());
    // However small the window is made, five lines of output stay in view.
    constexpr int linesAlwaysShown = 5;
    console->setMinimumHeight(linesAlwaysShown * lineSpacing + margins);
}

void MainWindow::settleAfterFirstPaint()
{
    const QFontMetrics metrics(UploadConsole::font());
    // A column is as wide as the font's widest character of avrdude's, should a font
    // that claims fixed pitch draw some a little wider.
    int column = 0;
    for (const QChar c : QStringLiteral("0W#|m"))
        column = qMax(column, metrics.horizontalAdvance(c));
    fitConsole(kConsoleColumns * column, column, metrics.lineSpacing());
    showIcon();
}

void MainWindow::showIcon()
{
    // Pictures of the sizes a desktop asks for, built in: the SVG would load Qt's SVG
    // plugins and their libraries, and draw each size.
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/icons/dereriv-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);
}

void MainWindow::showPortCount()
{
    QComboBox *choice = m_ui->portComboBox;
    const QString placeholder =
        m_portList->rowCount() == 0 ? tr("No serial port found") : tr("No port selected");
    if (choice->placeholderText() != placeholder)
        choice->setPlaceholderText(placeholder);
    // The current row follows its port as others come and go; the selected port itself
    // is let go (and the choice shows none) before its row goes.
    if (!m_controller->serialPort())
        describeChoice(choice, placeholder);
}

void MainWindow::showSelectedPort()
{
    QSignalBlocker blocker(m_ui->portComboBox);
    SerialPort *selected = m_controller->serialPort();
    m_ui->portComboBox->setCurrentIndex(m_portList->rowOf(selected));
    // The closed choice shows the selected port's tooltip too: that is where one hovers.
    // The line under it says the same first facts for those who do not hover.
    QString accessProblem;
    QString boardLine;
    if (selected) {
        const PortDescription description = m_portList->description(selected);
        boardLine = description.identity();
        m_ui->portComboBox->setToolTip(description.toolTip());
        describeChoice(m_ui->portComboBox, description.oneLine());
        m_ui->portIdentityLabel->setFullText(boardLine);
        m_portUsbId = description.usbId();
        m_ui->portIdentityLabel->setToolTip(description.toolTip());
        // A reader would otherwise be given the tooltip, which is markup.
        m_ui->portIdentityLabel->setAccessibleDescription(description.oneLine());
        accessProblem = description.accessProblem();
    } else {
        m_ui->portComboBox->setToolTip(QString());
        describeChoice(m_ui->portComboBox, m_ui->portComboBox->placeholderText());
        m_ui->portIdentityLabel->setFullText(QString());
        m_portUsbId.clear();
        m_ui->portIdentityLabel->setToolTip(QString());
        m_ui->portIdentityLabel->setAccessibleDescription(QString());
    }
    // Plugging a board changes the line with nothing focused on it.
    if (boardLine != m_boardLine) {
        m_boardLine = boardLine;
        m_announcer->sayPolitely(m_ui->portIdentityLabel, boardLine);
    }
    showProfileHint();
    // Its last two words kept together, so that no word is left alone on a line.
    const qsizetype lastSpace = accessProblem.lastIndexOf(QLatin1Char(' '));
    if (lastSpace > 0)
        accessProblem[lastSpace] = QChar(0xA0);
    m_ui->portAccessLabel->setText(accessProblem);
    m_ui->portAccessLabel->fitToLines();
    // Looked up in the icon theme once there is something to warn of.
    if (!accessProblem.isEmpty() && m_ui->portAccessIcon->pixmap().isNull()) {
        const int iconSize = QFontMetrics(m_ui->portAccessLabel->font()).height();
        m_ui->portAccessIcon->setPixmap(
            style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(iconSize));
    }
    m_ui->portAccessWarning->setVisible(!accessProblem.isEmpty());
    m_ui->openCloseButton->setEnabled(selected != nullptr);
    m_ui->actionOpenClosePort->setEnabled(selected != nullptr);
}

void MainWindow::showProfile()
{
    m_ui->deviceComboBox->setCurrentIndex(m_controller->deviceIndex());
    // What the upload will do with this profile, and that the Baud rate choice does not
    // change it: that choice is the open port's own speed.
    const Device *device = m_controller->device();
    QStringList facts;
    if (device) {
        if (!device->chip().isEmpty())
            facts << visibleText(device->chip());
        if (!device->programmer().isEmpty())
            facts << visibleText(device->programmer());
        if (!device->baud().isEmpty())
            facts << tr("uploads at %1 baud").arg(visibleText(device->baud()));
    }
    QLabel *line = m_ui->profileLineLabel;
    if (facts.isEmpty()) {
        line->clear();
        line->hide();
    } else {
        line->setText(facts.join(QStringLiteral(" · ")) + QLatin1Char('\n') +
                      tr("The Baud rate below is only the open port's speed."));
        line->show();
    }
    showProfileHint();
}

void MainWindow::showProfileHint()
{
    // The board's own USB interface names the board; a generic bridge's id is listed by
    // no profile, so it claims nothing. The hint only tells: the choice stays the user's.
    QStringList fitting;
    bool selectedFits = false;
    qsizetype more = 0;
    if (!m_portUsbId.isEmpty()) {
        const QString vendor = m_portUsbId.section(QLatin1Char(':'), 0, 0);
        const QString product = m_portUsbId.section(QLatin1Char(':'), 1, 1);
        const std::vector<Device> &devices = m_controller->availableDevices();
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (!devices[i].fitsUsb(vendor, product))
                continue;
            if (int(i) == m_controller->deviceIndex())
                selectedFits = true;
            // A catalogue may list an id for many profiles; the line names a few.
            constexpr qsizetype named = 3;
            if (fitting.size() < named)
                fitting << tr("“%1”").arg(visibleText(devices[i].name()));
            else
                ++more;
        }
    }
    WrappedLabel *hint = m_ui->profileHintLabel;
    if (fitting.isEmpty() || selectedFits) {
        hint->clear();
        hint->hide();
        describeProfileChoice();
        return;
    }
    QString names = fitting.size() == 1
                        ? fitting.first()
                        : tr("%1 or %2")
                              .arg(fitting.mid(0, fitting.size() - 1).join(QLatin1String(", ")),
                                   fitting.constLast());
    if (more > 0)
        names = tr("%1 (and %n more)", nullptr, int(more)).arg(names);
    const QString said = tr("This board reports USB %1, which fits %2.").arg(m_portUsbId, names);
    const bool changed = said != hint->text();
    hint->setText(said);
    hint->show();
    hint->fitToLines();
    // Once shown: a reader passes over words from what is hidden.
    if (changed)
        m_announcer->sayPolitely(hint, said);
    describeProfileChoice();
}

void MainWindow::describeProfileChoice()
{
    // What the lines under the choice say, for a reader on the choice itself: the hint
    // first, as it is the one to act on.
    QStringList said;
    for (const QLabel *line :
         {static_cast<QLabel *>(m_ui->profileHintLabel), m_ui->profileLineLabel})
        if (!line->text().isEmpty())
            said << QString(line->text()).replace(QLatin1Char('\n'), QLatin1String(" "));
    describeChoice(m_ui->deviceComboBox, said.join(QLatin1Char(' ')));
}

void MainWindow::describeChoice(QComboBox *choice, const QString &description)
{
    QString said = description;
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    // Qt before 6.8 gives AT-SPI no selection of a combo box, where Orca 43 looks for
    // its value, so the value leads the description: Orca says it after the choice's
    // label on focus. A change while focused is said by the announcer.
    if (!choice->currentText().isEmpty())
        said = description.isEmpty() ? choice->currentText()
                                     : tr("%1. %2").arg(choice->currentText(), description);
#endif
    if (choice->accessibleDescription() != said)
        choice->setAccessibleDescription(said);
}

void MainWindow::showPortOpen(bool open)
{
    // Shown, not pressed again.
    const QSignalBlocker blocker(m_ui->openCloseButton);
    m_ui->openCloseButton->setChecked(open);
    m_ui->actionOpenClosePort->setChecked(open);
}

void MainWindow::openCloseToggled(bool checked)
{
    // The flip asks for the port to open or close; the toggle then shows what the port did.
    if (checked != m_controller->isSerialPortOpen())
        m_controller->openOrClosePort();
    showPortOpen(m_controller->isSerialPortOpen());
}

void MainWindow::openOrClosePort()
{
    m_controller->openOrClosePort();
    // A toggle flips itself when pressed; it shows the port, not the press.
    showPortOpen(m_controller->isSerialPortOpen());
}

void MainWindow::upload()
{
    // The last message was about the last attempt.
    showMessage(QString());
    const bool wasRunning = m_controller->isUploadRunningOnSelectedPort();
    m_controller->sendFileButtonAction();
    if (m_messageLabel->text().isEmpty())
        return;
    // What the press was told lasts as long as what caused it: a refusal until the
    // choice it is about changes, "already running" until that upload ends, and the
    // touch's reset until its bootloader is reached.
    if (!m_controller->isUploadRunningOnSelectedPort())
        m_messageLasts = MessageLasts::UntilChoiceChanges;
    else
        m_messageLasts = wasRunning ? MessageLasts::WhileUploadRuns : MessageLasts::UntilBootloader;
}

void MainWindow::showStop()
{
    const SerialPort *port = m_controller->serialPort();
    const bool running = port && m_controller->isUploadRunningOnSelectedPort();
    // Disabled, the button would hand its focus on to the console, which reads out a
    // line of progress; Upload is where the user goes on from.
    if (!running && m_ui->stopButton->hasFocus())
        m_ui->uploadButton->setFocus(Qt::OtherFocusReason);
    m_ui->stopButton->setEnabled(running);
    m_ui->actionStopUpload->setEnabled(running);
    if (running) {
        QString name = port->name();
        m_ui->actionStopUpload->setText(
            tr("S&top Upload to %1").arg(name.replace(QLatin1Char('&'), QLatin1String("&&"))));
        const QString stopThat = tr("Stop the upload to %1").arg(port->name());
        m_ui->stopButton->setToolTip(stopThat);
        m_ui->stopButton->setAccessibleDescription(stopThat);
    } else {
        m_ui->actionStopUpload->setText(tr("S&top Upload"));
        m_ui->stopButton->setToolTip(QString());
        m_ui->stopButton->setAccessibleDescription(tr("Stop upload"));
    }
}

void MainWindow::showRunningUploads(const QStringList &ports)
{
    m_uploadsLabel->setText(
        ports.isEmpty() ? QString() : tr("Uploading to %1").arg(ports.join(QLatin1String(", "))));
    m_ui->actionStopAllUploads->setEnabled(!ports.isEmpty());
    if (m_quitWhenUploadsEnd && ports.isEmpty()) {
        m_quitAnswered = true;
        // Not from inside the controller's signal: closing ends the application.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    } else if (m_quitQuestion && !m_quitWhenUploadsEnd) {
        // An upload ended while the question was open (its board was unplugged, say):
        // it asks only about what still runs, and with nothing left there is no question.
        if (ports.isEmpty())
            m_quitQuestion->close();
        else
            askAbout(m_quitQuestion, ports);
    }
}

void MainWindow::showMessage(const QString &message)
{
    // Said outside a press, it tells of something that happened (an upload stopped, its
    // port removed): it stays until the user acts again.
    m_messageLasts = MessageLasts::UntilNextAction;
    m_messageLabel->setText(message);
    // Escaped: a tooltip that looks like markup is taken for it, and a message may
    // name a file called "<img src=/dev/zero>". A screen reader gets the plain text.
    m_messageLabel->setToolTip(
        message.isEmpty() ? QString() : QStringLiteral("<p>%1</p>").arg(message.toHtmlEscaped()));
    // The label sits in the status line, never with the focus: a new text there is not
    // read out by itself. Each message is announced, the same one said again included.
    m_announcer->sayMessage(message);
}

void MainWindow::dropMessage(MessageLasts until)
{
    if (m_messageLasts == until && !m_messageLabel->text().isEmpty())
        showMessage(QString());
}

void MainWindow::applyBaudRate()
{
    SerialPort *port = m_controller->serialPort();
    bool known = false;
    const int rate = m_ui->baudRateComboBox->currentData().toInt(&known);
    if (port && known)
        port->setBaudRate(rate);
}

void MainWindow::showAbout()
{
    if (m_about) {
        m_about->raise();
        m_about->activateWindow();
        return;
    }
    const QFileInfo avrdude(m_avrdudePath);
    QString avrdudeText = m_avrdudePath;
    if (!avrdude.exists())
        avrdudeText = tr("%1 (not found)").arg(m_avrdudePath);
    else if (avrdude.canonicalFilePath() != avrdude.absoluteFilePath())
        avrdudeText = QStringLiteral("%1 → %2").arg(m_avrdudePath, avrdude.canonicalFilePath());

    const QString text =
        tr("Dereriv %1").arg(QStringLiteral(DERERIV_VERSION)) + QStringLiteral("\n\n") +
        tr("Writes Intel HEX firmware into the flash of a microcontroller board with avrdude.") +
        QStringLiteral("\n\n") + tr("Licence: %1").arg(QStringLiteral("GPL-3.0-or-later")) +
        QLatin1Char('\n') + tr("avrdude: %1").arg(avrdudeText);
    auto *box =
        new QMessageBox(QMessageBox::NoIcon, tr("About Dereriv"), text, QMessageBox::Close, this);
    box->setTextFormat(Qt::PlainText);
    box->setIconPixmap(windowIcon().pixmap(64));
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_about = box;
    // Window-modal and without a nested event loop; one box at a time.
    box->open();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    const QStringList running = m_controller ? m_controller->runningUploadPorts() : QStringList();
    // Once the user has chosen to stop them, a second close does not ask again.
    if (running.isEmpty() || m_quitAnswered || m_quitWhenUploadsEnd) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    askBeforeQuitting(running);
}

void MainWindow::askBeforeQuitting(const QStringList &ports)
{
    if (m_quitQuestion) {
        m_quitQuestion->raise();
        m_quitQuestion->activateWindow();
        return;
    }
    auto *box =
        new QMessageBox(QMessageBox::Warning, tr("Quit Dereriv"), {}, QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    askAbout(box, ports);
    QPushButton *stopAndQuit = box->addButton(tr("&Stop and Quit"), QMessageBox::DestructiveRole);
    QPushButton *cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, stopAndQuit](QAbstractButton *button) {
        if (button == stopAndQuit)
            quitOnceUploadsEnded();
    });
    m_quitQuestion = box;
    // Window-modal, without a nested event loop: the uploads go on being shown meanwhile.
    box->open();
}

void MainWindow::askAbout(QMessageBox *question, const QStringList &ports)
{
    const QString names = ports.join(QLatin1String(", "));
    const bool one = ports.size() == 1;
    question->setText(one ? tr("An upload to %1 is still running.").arg(names)
                          : tr("Uploads to %1 are still running.").arg(names));
    question->setInformativeText(
        one ? tr("Quitting stops it and may leave the board half-written.")
            : tr("Quitting stops them and may leave the boards half-written."));
}

void MainWindow::quitOnceUploadsEnded()
{
    m_quitWhenUploadsEnd = true;
    // Nothing new may start while the last output comes in.
    centralWidget()->setEnabled(false);
    menuBar()->setEnabled(false);
    m_controller->stopAllUploads();
    showRunningUploads(m_controller->runningUploadPorts());
}

void MainWindow::paintEvent(QPaintEvent *event)
{
    QMainWindow::paintEvent(event);
    // The icon's pictures and the console's font would only hold back the window's
    // first paint, which needs neither.
    if (!m_painted) {
        m_painted = true;
        QTimer::singleShot(0, this, &MainWindow::settleAfterFirstPaint);
    }
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (!m_delegate || !AppDelegate::carriesFileNames(event->mimeData())) {
        event->ignore();
        return;
    }
    event->setDropAction(m_delegate->draggingEntered(event->mimeData()));
    event->accept();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    if (!m_delegate || !AppDelegate::carriesFileNames(event->mimeData())) {
        event->ignore();
        return;
    }
    // Logged only: the firmware file is chosen through the upload button.
    m_delegate->prepareForDragOperation(event->mimeData());
    event->acceptProposedAction();
}

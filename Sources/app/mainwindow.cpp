#include "mainwindow.h"

#include "appdelegate.h"
#include "apppaths.h"
#include "dererivcontroller.h"
#include "portdescription.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "ui_mainwindow.h"
#include "visibletext.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMessageBox>
#include <QMimeData>
#include <QStyle>
#include <QtMath>
#include <QStringListModel>

namespace {

// The widest line avrdude writes in an ordinary upload: a finished pass of its progress bar.
const QString kProgressLine =
    QStringLiteral("Writing | ################################################## | 100% 0.92s");

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), m_ui(std::make_unique<Ui::MainWindow>())
{
    m_ui->setupUi(this);
    QPlainTextEdit *console = m_ui->receivedDataTextView;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSize(10);
    console->setFont(fixed);

    // Wide enough that a progress line is read whole, also once a scroll bar has appeared
    // beside a full console.
    const QFontMetrics metrics(fixed);
    const QMargins layout = centralWidget()->layout()->contentsMargins();
    const int wanted = metrics.horizontalAdvance(kProgressLine) + metrics.averageCharWidth() +
                       2 * qCeil(console->document()->documentMargin()) +
                       2 * console->frameWidth() +
                       console->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, console) +
                       layout.left() + layout.right();
    resize(qMax(width(), wanted), height());
}

MainWindow::~MainWindow() = default;

void MainWindow::bind(DerErerivController *controller, AppDelegate *delegate, const AppPaths &paths)
{
    m_controller = controller;
    m_delegate = delegate;
    m_avrdudePath = paths.auxiliaryExecutable(QStringLiteral("avrdude"));
    // From our own share directory, which exists in the build tree as installed.
    setWindowIcon(QIcon(paths.resourcePath(QStringLiteral("dereriv.svg"))));
    delegate->setWindow(this);
    controller->setReceivedDataTextView(m_ui->receivedDataTextView);
    controller->setOpenCloseButton(m_ui->openCloseButton);

    connect(m_ui->openCloseButton, &QPushButton::clicked, controller,
            &DerErerivController::openOrClosePort);
    connect(m_ui->uploadButton, &QPushButton::clicked, controller,
            &DerErerivController::sendFileButtonAction);
    connect(m_ui->actionUploadHexFile, &QAction::triggered, controller,
            &DerErerivController::sendFileButtonAction);
    connect(m_ui->actionOpenClosePort, &QAction::triggered, controller,
            &DerErerivController::openOrClosePort);
    // The same way out as closing the window, so the ports are closed on the way.
    connect(m_ui->actionQuit, &QAction::triggered, this, &QWidget::close);
    connect(m_ui->actionAbout, &QAction::triggered, this, &MainWindow::showAbout);
    connect(m_ui->stopButton, &QPushButton::clicked, m_ui->actionStopUpload, &QAction::trigger);
    connect(m_ui->actionStopUpload, &QAction::triggered, controller,
            &DerErerivController::stopUpload);
    const auto showUploadRunning = [this](bool running) {
        m_ui->stopButton->setEnabled(running);
        m_ui->actionStopUpload->setEnabled(running);
    };
    showUploadRunning(controller->isUploadRunningOnSelectedPort());
    connect(controller, &DerErerivController::uploadRunningOnSelectedPortChanged, this,
            showUploadRunning);

    // A plain list model: the combo box's own makes an item object for each of thousands.
    QStringList profileNames;
    profileNames.reserve(qsizetype(controller->availableDevices().size()));
    for (const Device &device : controller->availableDevices()) {
        // Text beyond what any screen shows is still laid out in full, on every paint.
        const QString name = device.description();
        profileNames << (name.isNull() ? tr("(unnamed profile)") : visibleText(name));
    }
    m_ui->deviceComboBox->setModel(new QStringListModel(profileNames, m_ui->deviceComboBox));
    m_ui->deviceComboBox->setCurrentIndex(controller->deviceIndex());
    connect(m_ui->deviceComboBox, &QComboBox::activated, controller,
            &DerErerivController::setDeviceIndex);
    connect(controller, &DerErerivController::deviceChanged, this,
            [this] { m_ui->deviceComboBox->setCurrentIndex(m_controller->deviceIndex()); });

    for (int rate : controller->availableBaudRates())
        m_ui->baudRateComboBox->addItem(QString::number(rate), rate);
    m_ui->baudRateComboBox->setCurrentIndex(controller->availableBaudRates().isEmpty() ? -1 : 0);
    // The choice is the selected port's line speed: given to each port as it is selected
    // and to the selected one whenever the choice changes, so it holds at the next open
    // and, for an open port, at once.
    connect(controller, &DerErerivController::serialPortChanged, this, &MainWindow::applyBaudRate);
    connect(m_ui->baudRateComboBox, &QComboBox::currentIndexChanged, this,
            &MainWindow::applyBaudRate);

    showPorts();
    connect(controller->serialPortManager(), &SerialPortManager::availablePortsChanged, this,
            &MainWindow::showPorts);
    connect(controller->serialPortManager(), &SerialPortManager::portInfoChanged, this,
            &MainWindow::showPorts);
    connect(controller, &DerErerivController::serialPortChanged, this,
            &MainWindow::showSelectedPort);
    connect(m_ui->portComboBox, &QComboBox::activated, this, [this](int index) {
        const QList<SerialPort *> ports = m_controller->serialPortManager()->availablePorts();
        m_controller->setSerialPort(index >= 0 && index < ports.size() ? ports.at(index) : nullptr);
    });
}

void MainWindow::showPorts()
{
    QSignalBlocker blocker(m_ui->portComboBox);
    m_ui->portComboBox->clear();
    const SerialPortManager *manager = m_controller->serialPortManager();
    for (SerialPort *port : manager->availablePorts()) {
        m_ui->portComboBox->addItem(port->name(), port->path());
        const QString toolTip = PortDescription(port->path(), manager->portInfo(port)).toolTip();
        if (!toolTip.isEmpty())
            m_ui->portComboBox->setItemData(m_ui->portComboBox->count() - 1, toolTip,
                                            Qt::ToolTipRole);
    }
    showSelectedPort();
}

void MainWindow::showSelectedPort()
{
    QSignalBlocker blocker(m_ui->portComboBox);
    const SerialPortManager *manager = m_controller->serialPortManager();
    SerialPort *selected = m_controller->serialPort();
    m_ui->portComboBox->setCurrentIndex(manager->availablePorts().indexOf(selected));
    // The closed choice shows the selected port's tooltip too: that is where one hovers.
    if (selected) {
        const PortDescription description(selected->path(), manager->portInfo(selected));
        m_ui->portComboBox->setToolTip(description.toolTip());
        m_ui->portComboBox->setAccessibleDescription(description.oneLine());
    } else {
        m_ui->portComboBox->setToolTip(QString());
        m_ui->portComboBox->setAccessibleDescription(tr("No port selected"));
    }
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

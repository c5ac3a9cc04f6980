#include "mainwindow.h"

#include "appdelegate.h"
#include "dererivcontroller.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "ui_mainwindow.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontDatabase>
#include <QMimeData>

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), m_ui(std::make_unique<Ui::MainWindow>())
{
    m_ui->setupUi(this);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSize(10);
    m_ui->receivedDataTextView->setFont(fixed);
}

MainWindow::~MainWindow() = default;

void MainWindow::bind(DerErerivController *controller, AppDelegate *delegate)
{
    m_controller = controller;
    m_delegate = delegate;
    delegate->setWindow(this);
    controller->setReceivedDataTextView(m_ui->receivedDataTextView);
    controller->setOpenCloseButton(m_ui->openCloseButton);

    connect(m_ui->openCloseButton, &QPushButton::clicked, controller,
            &DerErerivController::openOrClosePort);
    connect(m_ui->uploadButton, &QPushButton::clicked, controller,
            &DerErerivController::sendFileButtonAction);
    // Escape reaches the action without a menu once the window holds it.
    addAction(m_ui->actionStopUpload);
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

    for (const Device &device : controller->availableDevices())
        m_ui->deviceComboBox->addItem(device.name().isNull() ? tr("(unnamed profile)")
                                                             : device.description());
    m_ui->deviceComboBox->setCurrentIndex(controller->deviceIndex());
    connect(m_ui->deviceComboBox, &QComboBox::activated, controller,
            &DerErerivController::setDeviceIndex);
    connect(controller, &DerErerivController::deviceChanged, this,
            [this] { m_ui->deviceComboBox->setCurrentIndex(m_controller->deviceIndex()); });

    for (int rate : controller->availableBaudRates())
        m_ui->baudRateComboBox->addItem(QString::number(rate), rate);
    m_ui->baudRateComboBox->setCurrentIndex(controller->availableBaudRates().isEmpty() ? -1 : 0);

    showPorts();
    connect(controller->serialPortManager(), &SerialPortManager::availablePortsChanged, this,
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
    for (SerialPort *port : m_controller->serialPortManager()->availablePorts())
        m_ui->portComboBox->addItem(port->name(), port->path());
    showSelectedPort();
}

void MainWindow::showSelectedPort()
{
    QSignalBlocker blocker(m_ui->portComboBox);
    const QList<SerialPort *> ports = m_controller->serialPortManager()->availablePorts();
    m_ui->portComboBox->setCurrentIndex(ports.indexOf(m_controller->serialPort()));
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

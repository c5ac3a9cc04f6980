// glib headers use "signals" as an identifier: include them before any Qt header.
#include <umockdev.h>

#include "boards.h"
#include "consolechecks.h"
#include "uploadconsole.h"
#include "windowfixture.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include <memory>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

class TestWindow : public QObject
{
    Q_OBJECT

private:
    // Null until initTestCase() has run. It is freed with the test object, which QTEST_MAIN
    // destroys before the QApplication, so the widgets are gone before the application they need.
    std::unique_ptr<WindowFixture> m_app;

    // Dereferences the fixture unchecked, so it can be used from initTestCase() on and not before.
    // The widgets belong to the shared window; tests that build a shell of their own must use that
    // shell's ui() instead.
    Ui::MainWindow *ui() const { return m_app->ui(); }
    static QStringList itemsOf(const QComboBox *box) { return WindowFixture::itemsOf(box); }

    // What Qt's tooltip shows, read off it as a screen reader would (which passes over
    // the zero-width spaces that let long words wrap), and how wide it is.
    static QString shownToolTip(int *width = nullptr)
    {
        QString shown = QStringLiteral("(no tooltip)");
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible() &&
                QToolTip::isVisible()) {
                shown = QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
                shown.remove(QChar(0x200B));
                if (width)
                    *width = widget->width();
            }
        // At once: QToolTip::hideText() takes its time, and the next tip would find it.
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("qtooltip_label"))
                widget->hide();
        return shown;
    }

    // A widget's own tooltip, as hovering over it shows it.
    static QString shownToolTip(QWidget *widget, int *width = nullptr)
    {
        QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), widget->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(widget, &hover);
        return shownToolTip(width);
    }

    // An item's tooltip, as a list view shows it for the item under the pointer.
    static QString shownItemToolTip(QComboBox *box, int index)
    {
        // Takes the text from the row's tooltip role without opening the popup list. An empty
        // text, as a row out of range gives, makes showText() hide the tip instead of showing one.
        QToolTip::showText(box->mapToGlobal(QPoint(2, 2)),
                           box->itemData(index, Qt::ToolTipRole).toString(), box);
        return shownToolTip();
    }

    // Numbers the boards of deviceStringsArePlainText() across its rows, since a device node
    // cannot be made twice. Its eight rows use minors 10 to 17, which stay clear of 3 and 4 used
    // earlier and of 21 and 22 in the removal test. Adding more than three rows there would
    // collide.
    int m_boardsPlugged = 0;

private slots:
    // The order of the names matters: the tests take ttyACM0 as port 0 and ttyUSB0 as port 1, and
    // count two ports when nothing else is plugged in. If a check fails here, Qt Test runs none of
    // the tests.
    void initTestCase()
    {
        m_app = std::make_unique<WindowFixture>(QStringList{"ttyACM0", "ttyUSB0"});
        QVERIFY(m_app->show());
    }
    // Runs before each test function and, for those with data, before each row. Tests that compare
    // the whole log or its size therefore see just the messages of their own row.
    void init() { m_app->log().clear(); }

    void startsWithShippedCatalogue()
    {
        QCOMPARE(m_app->window()->windowTitle(), QStringLiteral("Dereriv"));
        DerErerivController *controller = m_app->controller();
        QCOMPARE(ui()->deviceComboBox->count(), int(controller->availableDevices().size()));
        QCOMPARE(ui()->deviceComboBox->currentIndex(), 0);
        QCOMPARE(ui()->deviceComboBox->currentText(),
                 controller->availableDevices().front().name());
        QCOMPARE(itemsOf(ui()->baudRateComboBox), QStringList{"57600"});
        QCOMPARE(ui()->baudRateComboBox->currentText(), QStringLiteral("57600"));
        QCOMPARE(itemsOf(ui()->portComboBox), (QStringList{"ttyACM0", "ttyUSB0"}));
        // The line under the profile choice is its own two lines high, no more.
        const QLabel *line = ui()->profileLineLabel;
        const int lines = line->fontMetrics()
                              .boundingRect(QRect(0, 0, line->contentsRect().width(), 10000),
                                            Qt::TextWordWrap, line->text())
                              .height();
        QVERIFY2(line->isVisible() && line->height() <= lines + 2,
                 qPrintable(QString::number(line->height())));
        QCOMPARE(ui()->portComboBox->currentIndex(), -1); // nothing selected at start
        QCOMPARE(controller->serialPort(), nullptr);
        QVERIFY(ui()->receivedDataTextView->isReadOnly());
        // The console's own font, which it takes at the first press, is of fixed pitch.
        const QFontMetrics metrics(UploadConsole::font());
        QCOMPARE(metrics.horizontalAdvance(QLatin1Char('i')),
                 metrics.horizontalAdvance(QLatin1Char('W')));
    }

    void controlsCanBeFoundAndReached()
    {
        const QList<QPair<QWidget *, QString>> named = {
            {ui()->portComboBox, "Serial port"},
            {ui()->deviceComboBox, "Device profile"},
            {ui()->baudRateComboBox, "Baud rate"},
            {ui()->receivedDataTextView, "Upload console"},
        };
        for (const auto &[widget, name] : named)
            QCOMPARE(widget->accessibleName(), name);
        // A button is named by its title, so a screen reader says what it shows.
        QVERIFY(ui()->openCloseButton->accessibleName().isEmpty());
        QVERIFY(ui()->uploadButton->accessibleName().isEmpty());
        QCOMPARE(ui()->openCloseButton->accessibleDescription(),
                 QStringLiteral("Open or close port"));
        QCOMPARE(ui()->uploadButton->accessibleDescription(), QStringLiteral("Upload firmware"));

        // Tab walks every control in reading order.
        const QList<QWidget *> order = {ui()->portComboBox,        ui()->deviceComboBox,
                                        ui()->baudRateComboBox,    ui()->openCloseButton,
                                        ui()->uploadButton,        ui()->stopButton,
                                        ui()->receivedDataTextView};
        for (QWidget *widget : order)
            QVERIFY2(widget->focusPolicy() & Qt::TabFocus, qPrintable(widget->objectName()));
        auto nextTabStop = [](QWidget *widget) {
            do
                widget = widget->nextInFocusChain();
            while (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisible());
            return widget;
        };
        for (int i = 0; i + 1 < order.size(); ++i)
            QCOMPARE(nextTabStop(order[i]), order[i + 1]);
    }

    // Checks both directions between the boxes and the controller, and ends with no port and
    // profile 0, the state that later tests start from.
    void choicesFollowTheController()
    {
        DerErerivController *controller = m_app->controller();
        // setCurrentIndex() does not emit activated(), which Qt keeps for a choice by the user.
        // The test therefore emits it by hand; without that the controller would not hear of the
        // new index.
        ui()->portComboBox->setCurrentIndex(1);
        emit ui()->portComboBox->activated(1);
        QCOMPARE(controller->serialPort(), m_app->ports()->availablePorts().at(1));
        ui()->deviceComboBox->setCurrentIndex(2);
        emit ui()->deviceComboBox->activated(2);
        // Compares addresses, not contents: device() has to point into the controller's own list.
        // The index also needs a catalogue of at least three profiles.
        QCOMPARE(controller->device(), &controller->availableDevices().at(2));

        // Now the other way round. The boxes are read without waiting, so the controller's change
        // must reach them before the setter returns; a null port clears the choice to -1.
        controller->setSerialPort(m_app->ports()->availablePorts().at(0));
        QCOMPARE(ui()->portComboBox->currentIndex(), 0);
        controller->setSerialPort(nullptr);
        QCOMPARE(ui()->portComboBox->currentIndex(), -1);
        controller->setDeviceIndex(0);
        QCOMPARE(ui()->deviceComboBox->currentIndex(), 0);
    }

    // A port that comes or goes must not disturb the selection of another one. The selected name
    // is compared after each change, because rebuilding the list could silently move the choice to
    // a different row.
    void hotPlugShowsInPortChoice()
    {
        m_app->controller()->setSerialPort(m_app->ports()->availablePorts().at(1)); // ttyUSB0
        const QString usb5 = m_app->devices()->addUsbSerial(QStringLiteral("ttyUSB5"), 5);
        // Adding the board to the testbed is not enough for the window to notice it: the "add"
        // event is announced separately, and the list follows when the event loop delivers it.
        m_app->devices()->announce(usb5, "add");
        QTRY_COMPARE(itemsOf(ui()->portComboBox), (QStringList{"ttyACM0", "ttyUSB0", "ttyUSB5"}));
        QCOMPARE(ui()->portComboBox->currentText(), QStringLiteral("ttyUSB0"));

        m_app->devices()->unplug(usb5);
        QTRY_COMPARE(itemsOf(ui()->portComboBox), (QStringList{"ttyACM0", "ttyUSB0"}));
        QCOMPARE(ui()->portComboBox->currentText(), QStringLiteral("ttyUSB0"));
        m_app->controller()->setSerialPort(nullptr);
    }

    // A shell that came and went on the same port list leaves nothing there: the next
    // event neither reaches its freed controller nor takes the first shell's deferral.
    void secondShellGoneFirstStillDefers()
    {
        {
            AppShell second{AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), m_app->ports()};
        }
        QString usb60;
        bool listedWhileChoosing = true;
        m_app->controller()->setFileChooser([&](QWidget *) {
            usb60 = m_app->devices()->addUsbSerial(QStringLiteral("ttyUSB60"), 60);
            m_app->devices()->announce(usb60, "add");
            QTest::qWait(300);
            listedWhileChoosing = m_app->listed(QStringLiteral("ttyUSB60")) != nullptr;
            return QString();
        });
        m_app->controller()->setSerialPort(m_app->ports()->availablePorts().at(0));
        ui()->uploadButton->click();
        m_app->controller()->setFileChooser(nullptr);
        QVERIFY(!usb60.isEmpty());
        QVERIFY2(!listedWhileChoosing, "the arrival did not wait for the file dialog");
        QVERIFY(m_app->listed(QStringLiteral("ttyUSB60")));
        m_app->devices()->unplug(usb60);
        QTRY_VERIFY(!m_app->listed(QStringLiteral("ttyUSB60")));
        m_app->controller()->setSerialPort(nullptr);
    }

    void portChoiceTellsWhichBoardIsWhich()
    {
        QComboBox *choice = ui()->portComboBox;
        DerErerivController *controller = m_app->controller();
        QCOMPARE(choice->accessibleDescription(), QStringLiteral("No port selected"));
        QCOMPARE(shownItemToolTip(choice, 0), QStringLiteral("USB 2341:0043\nDriver cdc_acm"));

        const MockDevices::UsbBoard uno = Boards::uno(QStringLiteral("ttyACM3"), 3);
        const QString board = m_app->devices()->addUsbBoard(uno);
        m_app->devices()->announce(board, "add");
        QTRY_COMPARE(itemsOf(choice), (QStringList{"ttyACM0", "ttyUSB0", "ttyACM3"}));
        const QStringList lines = {QStringLiteral("Arduino Uno — Arduino (www.arduino.cc)"),
                                   QStringLiteral("USB 2341:0043, serial 85734323430351D0D0A1"),
                                   QStringLiteral("Driver cdc_acm"), Boards::unoLink};
        QCOMPARE(shownItemToolTip(choice, 2), lines.join(QLatin1Char('\n')));

        controller->setSerialPort(m_app->ports()->availablePorts().at(2));
        QCOMPARE(choice->currentText(), QStringLiteral("ttyACM3"));
        QCOMPARE(choice->accessibleDescription(),
                 WindowFixture::describedAs(choice, lines.join(QStringLiteral("; "))));
        QCOMPARE(shownToolTip(choice), lines.join(QLatin1Char('\n')));
        // Also for those who do not hover: the first facts in a line under the choice.
        const QString identity = QStringLiteral("Arduino Uno — Arduino (www.arduino.cc), "
                                                "USB 2341:0043, serial 85734323430351D0D0A1");
        QLabel *line = ui()->portIdentityLabel;
        QCOMPARE(shownToolTip(line), lines.join(QLatin1Char('\n')));
        const QString shown = line->text();
        QVERIFY2(shown == identity ||
                     (shown.endsWith(QChar(0x2026)) && identity.startsWith(shown.chopped(1))),
                 qPrintable(shown));
        QCOMPARE(line->textFormat(), Qt::PlainText);
        m_app->window()->resize(m_app->window()->width() + 400, m_app->window()->height());
        QTRY_COMPARE(line->text(), identity); // whole once there is room
        m_app->window()->resize(m_app->window()->width() - 400, m_app->window()->height());
        QVERIFY(ui()->portIdentityLabel->isVisible());
        QVERIFY(!ui()->portAccessWarning->isVisible()); // root may open it

        // A device names itself at any length; the window still fits a screen.
        MockDevices::UsbBoard chatty = uno;
        chatty.name = QStringLiteral("ttyACM4");
        chatty.minor = 4;
        chatty.product = QString(120, QLatin1Char('W')) + QStringLiteral(" Board");
        chatty.byIdLink.clear();
        const QString chattyBoard = m_app->devices()->addUsbBoard(chatty);
        m_app->devices()->announce(chattyBoard, "add");
        QTRY_COMPARE(choice->count(), 4);
        const int width = m_app->window()->width();
        controller->setSerialPort(m_app->ports()->availablePorts().at(3));
        QVERIFY(shownToolTip(ui()->portIdentityLabel).startsWith(chatty.product));
        QVERIFY(ui()->portIdentityLabel->text().endsWith(QChar(0x2026)));
        QTest::qWait(50); // the layout has been redone
        QCOMPARE(m_app->window()->width(), width);
        QVERIFY(m_app->window()->minimumWidth() < 1000);
        // The cut follows the width: a wider window shows more of the name, still cut.
        const QString narrow = ui()->portIdentityLabel->text();
        m_app->window()->resize(width + 400, m_app->window()->height());
        QTRY_VERIFY(ui()->portIdentityLabel->text().size() > narrow.size());
        QVERIFY(ui()->portIdentityLabel->text().endsWith(QChar(0x2026)));
        m_app->window()->resize(width, m_app->window()->height());
        QTRY_COMPARE(ui()->portIdentityLabel->text(), narrow);
        m_app->devices()->unplug(chattyBoard);
        QTRY_COMPARE(choice->count(), 3);

        controller->setSerialPort(nullptr);
        QCOMPARE(choice->accessibleDescription(), QStringLiteral("No port selected"));
        QCOMPARE(shownToolTip(choice), QStringLiteral("(no tooltip)"));
        QCOMPARE(ui()->portIdentityLabel->text(), QString());
        m_app->devices()->unplug(board);
        QTRY_COMPARE(itemsOf(choice), (QStringList{"ttyACM0", "ttyUSB0"}));
    }

    // A board that names itself by its own USB interface, with another profile selected:
    // the line under the profile choice names the one that fits, without changing the
    // choice or refusing; a generic USB-serial bridge proves nothing and claims nothing.
    void profileHintNamesTheFittingProfile()
    {
        DerErerivController *controller = m_app->controller();
        QLabel *hint = ui()->profileHintLabel;
        QComboBox *profiles = ui()->deviceComboBox;
        const int uno = profiles->findText(QStringLiteral("Arduino Uno"));
        const int mega = profiles->findText(QStringLiteral("Arduino Mega 2560"));
        QVERIFY(uno >= 0 && mega >= 0);
        QCOMPARE(controller->deviceIndex(), uno);

        const MockDevices::UsbBoard megaBoard = Boards::mega(QStringLiteral("ttyACM5"), 5);
        const MockDevices::UsbBoard ch340 = Boards::ch340(QStringLiteral("ttyUSB6"), 6);
        const QString megaPath = m_app->devices()->addUsbBoard(megaBoard);
        const QString ch340Path = m_app->devices()->addUsbBoard(ch340);
        m_app->devices()->announce(megaPath, "add");
        m_app->devices()->announce(ch340Path, "add");
        QTRY_VERIFY(m_app->listed("ttyACM5") && m_app->listed("ttyUSB6"));
        const auto restore = qScopeGuard([&] {
            controller->setSerialPort(nullptr);
            controller->setDeviceIndex(0);
            m_app->devices()->unplug(megaPath);
            m_app->devices()->unplug(ch340Path);
            QTRY_COMPARE(ui()->portComboBox->count(), 2);
        });

        // The Mega's two processors share their ids: the hint names both.
        const QString fits = QStringLiteral("This board reports USB 2341:0042, which fits "
                                            "“Arduino Mega (ATmega1280)” or “Arduino Mega 2560”.");
        controller->setSerialPort(m_app->listed("ttyACM5"));
        QCOMPARE(hint->text(), fits);
        QVERIFY(hint->isVisible());
        QCOMPARE(hint->textFormat(), Qt::PlainText);
        QCOMPARE(controller->deviceIndex(), uno); // told, not chosen
        QCOMPARE(QAccessible::queryAccessibleInterface(hint)->text(QAccessible::Name), fits);
        // Also for a reader on the profile choice itself, the hint first.
        const auto choiceSays = [profiles] {
            return QAccessible::queryAccessibleInterface(profiles)->text(QAccessible::Description);
        };
        QVERIFY2(choiceSays().startsWith(WindowFixture::describedAs(profiles, fits) + QLatin1Char(' ')),
                 qPrintable(choiceSays()));
        QVERIFY2(choiceSays().contains(QLatin1String("uploads at 115200 baud")),
                 qPrintable(choiceSays()));

        // Goes once a fitting profile is chosen, as the user chooses it, and comes back.
        profiles->setCurrentIndex(mega);
        emit profiles->activated(mega);
        QCOMPARE(controller->deviceIndex(), mega);
        QVERIFY(!hint->isVisible());
        QVERIFY2(!choiceSays().contains(QLatin1String("fits")), qPrintable(choiceSays()));
        controller->setDeviceIndex(uno);
        QCOMPARE(hint->text(), fits);
        QVERIFY(hint->isVisible());

        // An upload is not refused for it: the file dialog is still asked.
        bool asked = false;
        controller->setFileChooser([&asked](QWidget *) {
            asked = true;
            return QString();
        });
        ui()->uploadButton->click();
        controller->setFileChooser(nullptr);
        QVERIFY(asked);

        // Many boards share a bridge's id: it names no profile, whichever is selected.
        controller->setSerialPort(m_app->listed("ttyUSB6"));
        QVERIFY(!hint->isVisible());
        QCOMPARE(hint->text(), QString());
        controller->setDeviceIndex(mega);
        QVERIFY(!hint->isVisible());
        // Nor does no port at all, nor an Uno with the Uno selected.
        controller->setDeviceIndex(profiles->findText(QStringLiteral("Arduino Mega (ATmega1280)")));
        controller->setSerialPort(m_app->listed("ttyACM5"));
        QVERIFY(!hint->isVisible()); // either of those that fit is a fit
        controller->setDeviceIndex(uno);
        controller->setSerialPort(m_app->listed("ttyACM0")); // 2341:0043
        QVERIFY(!hint->isVisible());
        controller->setSerialPort(m_app->listed("ttyACM5"));
        QVERIFY(hint->isVisible());
        controller->setSerialPort(nullptr);
        QVERIFY(!hint->isVisible());
    }

    // What the selected profile does, in a line under its choice, and that the Baud
    // rate choice is the open port's own speed.
    void profileLineTellsWhatTheUploadUses()
    {
        DerErerivController *controller = m_app->controller();
        QLabel *line = ui()->profileLineLabel;
        const auto restore = qScopeGuard([controller] { controller->setDeviceIndex(0); });
        const QString baudRateIsThePorts =
            QStringLiteral("The Baud rate below is only the open port's speed.");
        QCOMPARE(controller->device()->name(), QStringLiteral("Arduino Uno"));
        QVERIFY(line->isVisible());
        QCOMPARE(line->textFormat(), Qt::PlainText);
        QCOMPARE(line->text(), QStringLiteral("ATmega328P · arduino · uploads at 115200 baud\n") +
                                   baudRateIsThePorts);
        QCOMPARE(ui()->baudRateComboBox->currentText(), QStringLiteral("57600"));
        const int mega = ui()->deviceComboBox->findText(QStringLiteral("Arduino Mega 2560"));
        emit ui()->deviceComboBox->activated(mega);
        QCOMPARE(line->text(), QStringLiteral("ATmega2560 · wiring · uploads at 115200 baud\n") +
                                   baudRateIsThePorts);
        const int old =
            ui()->deviceComboBox->findText(QStringLiteral("Arduino Nano (ATmega328P, old bootloader)"));
        controller->setDeviceIndex(old);
        QVERIFY(line->text().startsWith(
            QStringLiteral("ATmega328P · arduino · uploads at 57600 baud\n")));
    }

    // A device's strings in a tooltip wrap at a readable width, a word of 256 characters
    // included, and the tooltip is never wider than the screen; nothing of them is lost.
    void deviceToolTipsWrap()
    {
        MockDevices::UsbBoard board = Boards::uno(QStringLiteral("ttyACM8"), 8);
        board.product = QString(250, QLatin1Char('W'));
        board.manufacturer = QStringLiteral("A maker with a name of many words, ") +
                             QStringLiteral("and more words ").repeated(12);
        board.serial = QString(200, QLatin1Char('5'));
        board.byIdLink.clear();
        const QString path = m_app->devices()->addUsbBoard(board);
        m_app->devices()->announce(path, "add");
        QTRY_VERIFY(m_app->listed(QStringLiteral("ttyACM8")));
        DerErerivController *controller = m_app->controller();
        const auto restore = qScopeGuard([&] {
            controller->setSerialPort(nullptr);
            m_app->devices()->unplug(path);
            QTRY_VERIFY(!m_app->listed(QStringLiteral("ttyACM8")));
        });
        controller->setSerialPort(m_app->listed(QStringLiteral("ttyACM8")));
        const int readable = 100 * QFontMetrics(QToolTip::font()).averageCharWidth();
        const int screen = m_app->window()->screen()->availableGeometry().width();
        for (QWidget *hovered : {static_cast<QWidget *>(ui()->portIdentityLabel),
                                 static_cast<QWidget *>(ui()->portComboBox)}) {
            int width = 0;
            const QString shown = shownToolTip(hovered, &width);
            QVERIFY2(shown.contains(board.product) && shown.contains(board.serial),
                     qPrintable(shown));
            QVERIFY2(width > 0 && width <= readable && width <= qMin(screen, 1280),
                     qPrintable(QStringLiteral("%1 px").arg(width)));
        }
    }

    // Why this user may not open the port takes its own lines under the port and no
    // more, and its last line is never one word alone.
    void permissionWarningTakesItsOwnLines()
    {
        if (geteuid() != 0)
            QSKIP("asking as another user needs root");
        const QString path = m_app->devices()->addPlatform8250(QStringLiteral("ttyS9"), 73, 4);
        m_app->devices()->announce(path, "add");
        QTRY_VERIFY(m_app->listed(QStringLiteral("ttyS9")));
        const QByteArray root = m_app->devices()->rootDir().toLocal8Bit();
        const QByteArray node = root + "/dev/ttyS9";
        const ::group *dialout = getgrnam("dialout");
        QVERIFY(dialout);
        QVERIFY(chmod(root.constData(), 0755) == 0);
        QVERIFY(chown(node.constData(), 0, dialout->gr_gid) == 0 &&
                chmod(node.constData(), 0660) == 0);
        DerErerivController *controller = m_app->controller();
        const auto restore = qScopeGuard([&] {
            QVERIFY(setreuid(0, 0) == 0);
            controller->setSerialPort(nullptr);
            m_app->devices()->unplug(path);
        });
        // access() asks as the real user: nobody, while this stays root to change it back.
        QVERIFY(setreuid(65534, 0) == 0);
        controller->setSerialPort(m_app->listed(QStringLiteral("ttyS9")));
        QVERIFY(setreuid(0, 0) == 0);
        QLabel *label = ui()->portAccessLabel;
        QVERIFY(ui()->portAccessWarning->isVisible());
        QVERIFY2(label->text().contains(QLatin1String("dialout")), qPrintable(label->text()));

        for (const int extra : {0, 300, -150}) {
            m_app->window()->resize(m_app->window()->width() + extra, m_app->window()->height());
            QTest::qWait(50); // the layout has been redone
            const int needed =
                qMax(label->fontMetrics()
                         .boundingRect(QRect(0, 0, label->contentsRect().width(), 10000),
                                       Qt::TextWordWrap, label->text())
                         .height(),
                     ui()->portAccessIcon->sizeHint().height());
            QVERIFY2(ui()->portAccessWarning->height() <= needed + 2,
                     qPrintable(QStringLiteral("%1 px for %2 px of text at %3 px")
                                    .arg(ui()->portAccessWarning->height())
                                    .arg(needed)
                                    .arg(label->width())));
            // The lines as the label breaks them: the last holds more than one word.
            QTextLayout layout(label->text(), label->font());
            QTextOption option;
            option.setWrapMode(QTextOption::WordWrap);
            layout.setTextOption(option);
            layout.beginLayout();
            QTextLine line;
            QString last;
            while ((line = layout.createLine()).isValid()) {
                line.setLineWidth(label->contentsRect().width());
                last = label->text().mid(line.textStart(), line.textLength()).trimmed();
            }
            layout.endLayout();
            QVERIFY2(last.contains(QLatin1Char(' ')) || last.contains(QChar(0xA0)),
                     qPrintable(last));
        }
    }

    // A listed board that tells more once udev has looked it up: the choice, its row and
    // the line under it tell what it says now.
    void selectedPortFollowsItsDevice()
    {
        DerErerivController *controller = m_app->controller();
        controller->setSerialPort(m_app->listed(QStringLiteral("ttyACM0")));
        QCOMPARE(ui()->portIdentityLabel->text(), QStringLiteral("USB 2341:0043"));
        const QByteArray tty = m_app->syspath(0).toUtf8();
        const auto tellSerial = [&](const char *serial) {
            umockdev_testbed_set_property(m_app->devices()->testbed(), tty.constData(),
                                          "ID_SERIAL_SHORT", serial);
            m_app->devices()->announce(m_app->syspath(0), "add");
        };
        const auto restore = qScopeGuard([&] {
            tellSerial("");
            QTRY_COMPARE(ui()->portIdentityLabel->text(), QStringLiteral("USB 2341:0043"));
            controller->setSerialPort(nullptr);
        });

        tellSerial("95530343834351A0B1C2");
        const QString identity = QStringLiteral("USB 2341:0043, serial 95530343834351A0B1C2");
        QTRY_COMPARE(ui()->portIdentityLabel->text(), identity);
        QCOMPARE(ui()->portComboBox->accessibleDescription(),
                 WindowFixture::describedAs(ui()->portComboBox, identity + "; Driver cdc_acm"));
        QCOMPARE(shownItemToolTip(ui()->portComboBox, 0), identity + "\nDriver cdc_acm");
        QCOMPARE(itemsOf(ui()->portComboBox), (QStringList{"ttyACM0", "ttyUSB0"}));
    }

    // A toggle that is down while the selected port is open, whatever opened or closed it.
    void openCloseButtonShowsThePort()
    {
        DerErerivController *controller = m_app->controller();
        QPushButton *button = ui()->openCloseButton;
        QAction *action = ui()->actionOpenClosePort;
        auto shown = [&](bool open) {
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
            return button->isChecked() == open && action->isChecked() == open && accessible &&
                   accessible->state().checkable && bool(accessible->state().checked) == open;
        };
        QVERIFY(!button->isEnabled()); // nothing to open
        QVERIFY(!action->isEnabled());

        SerialPort *acm0 = m_app->ports()->availablePorts().at(0);
        controller->setSerialPort(acm0);
        QVERIFY(button->isEnabled());
        QVERIFY(shown(false));
        button->click();
        QVERIFY(acm0->isOpen());
        QVERIFY(shown(true));
        action->trigger();
        QVERIFY(!acm0->isOpen());
        QVERIFY(shown(false));

        // An open that fails leaves the toggle up, though the press pushed it down.
        SerialPort missing(QStringLiteral("ttyGone"), QStringLiteral("/nonexistent/ttyGone"));
        controller->setSerialPort(&missing);
        button->click();
        QVERIFY(!missing.isOpen());
        QVERIFY(shown(false));

        // Another selection shows that port's state.
        controller->setSerialPort(acm0);
        button->click();
        QVERIFY(shown(true));
        controller->setSerialPort(m_app->ports()->availablePorts().at(1));
        QVERIFY(!acm0->isOpen()); // the selection closes what it leaves
        QVERIFY(shown(false));
        controller->setSerialPort(nullptr);
        QCOMPARE(button->text(), QStringLiteral("&Open/Close Port"));
    }

    // Every way there is to press the toggle opens or closes the port, and the toggle
    // shows the port, not the press: a reader's own Toggle action included, which flips
    // the button without a click.
    void everyPressOfTheToggleOpensOrCloses_data()
    {
        QTest::addColumn<QString>("how");
        for (const char *how : {"click", "Space", "Return", "Enter", "Toggle action",
                                "Press action", "Port menu item"})
            QTest::newRow(how) << QString::fromLatin1(how);
    }

    void everyPressOfTheToggleOpensOrCloses()
    {
        QFETCH(QString, how);
        DerErerivController *controller = m_app->controller();
        QPushButton *button = ui()->openCloseButton;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
        QVERIFY(accessible && accessible->actionInterface());
        const auto press = [&] {
            if (how == QLatin1String("click"))
                button->click();
            else if (how == QLatin1String("Space"))
                QTest::keyClick(button, Qt::Key_Space);
            else if (how == QLatin1String("Return"))
                QTest::keyClick(button, Qt::Key_Return);
            else if (how == QLatin1String("Enter"))
                QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
            else if (how == QLatin1String("Port menu item"))
                ui()->actionOpenClosePort->trigger();
            else
                accessible->actionInterface()->doAction(
                    how == QLatin1String("Toggle action")
                        ? QAccessibleActionInterface::toggleAction()
                        : QAccessibleActionInterface::pressAction());
            // A press action clicks after a short show of the button going down.
            QTest::qWait(how == QLatin1String("Press action") ? 200 : 0);
        };
        const auto shows = [&](bool open) {
            return button->isChecked() == open && ui()->actionOpenClosePort->isChecked() == open &&
                   bool(accessible->state().checked) == open;
        };
        SerialPort *acm0 = m_app->listed(QStringLiteral("ttyACM0"));
        controller->setSerialPort(acm0);
        const auto restore = qScopeGuard([controller] { controller->setSerialPort(nullptr); });
        press();
        QVERIFY(acm0->isOpen());
        QVERIFY(shows(true));
        press();
        QVERIFY(!acm0->isOpen());
        QVERIFY(shows(false));

        // A port that cannot be opened leaves the toggle up, however it was pressed.
        SerialPort missing(QStringLiteral("ttyGone"), QStringLiteral("/nonexistent/ttyGone"));
        controller->setSerialPort(&missing);
        press();
        QVERIFY(!missing.isOpen());
        QVERIFY(shows(false));
        controller->setSerialPort(nullptr);
    }

    // Return and Enter press the focused button, as Space does.
    void returnPressesTheFocusedButton_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
    }

    void returnPressesTheFocusedButton()
    {
        QFETCH(int, key);
        DerErerivController *controller = m_app->controller();
        int asked = 0;
        controller->setFileChooser([&asked](QWidget *) {
            ++asked;
            return QString();
        });
        controller->setSerialPort(m_app->listed(QStringLiteral("ttyACM0")));
        const auto restore = qScopeGuard([controller] {
            controller->setFileChooser(nullptr);
            controller->setSerialPort(nullptr);
        });
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
        // Before 6.5 the offscreen platform activates only what the application names.
        QApplication::setActiveWindow(m_app->window());
#endif
        m_app->window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_app->window()));
        ui()->uploadButton->setFocus();
        QTRY_VERIFY(ui()->uploadButton->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key),
                        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QCOMPARE(asked, 1);
    }

    // The button keeps the title the window gave it: it still opens and closes a port.
    void openCloseButtonAfterARemoval_data()
    {
        QTest::addColumn<bool>("opened");
        QTest::newRow("open port unplugged") << true;
        QTest::newRow("closed port unplugged") << false;
    }

    // Unplugs the selected port, once open and once closed, and then checks that the button still
    // works with another port. A button left disabled, checked or with another title by the
    // removal would fail.
    void openCloseButtonAfterARemoval()
    {
        QFETCH(bool, opened);
        // Static because Qt Test calls the function once per row. The first row raises it to 21
        // and plugs in ttyACM21, the second to 22 for ttyACM22.
        static int minor = 20; // umockdev makes no node twice
        ++minor;
        const QString name = QStringLiteral("ttyACM%1").arg(minor);
        const QString board = m_app->devices()->addUsbSerial(name, minor);
        m_app->devices()->announce(board, "add");
        // Two ports come from the fixture, so three means the new one is listed. Without the wait,
        // taking index 2 in the next lines would run past the end of the list.
        QTRY_COMPARE(ui()->portComboBox->count(), 3);
        DerErerivController *controller = m_app->controller();
        controller->setSerialPort(m_app->ports()->availablePorts().at(2));
        QCOMPARE(controller->serialPort()->name(), name);
        if (opened)
            ui()->openCloseButton->click();
        QCOMPARE(ui()->openCloseButton->isChecked(), opened);

        m_app->devices()->unplug(board);
        // The removal arrives through the event loop. The controller must let go of the port by
        // itself, with nobody having chosen another one.
        QTRY_COMPARE(controller->serialPort(), nullptr);
        QCOMPARE(ui()->openCloseButton->text(), QStringLiteral("&Open/Close Port"));
        QVERIFY(!ui()->openCloseButton->isChecked());
        QVERIFY(!ui()->openCloseButton->isEnabled());

        controller->setSerialPort(m_app->ports()->availablePorts().at(0));
        QCOMPARE(ui()->openCloseButton->text(), QStringLiteral("&Open/Close Port"));
        QVERIFY(ui()->openCloseButton->isEnabled());
        ui()->openCloseButton->click();
        QVERIFY(m_app->ports()->availablePorts().at(0)->isOpen());
        ui()->openCloseButton->click();
        controller->setSerialPort(nullptr);
    }

    // A wheel turned over a choice the user has not given the focus does not change it.
    void wheelOverAChoice_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<bool>("focused");
        QTest::newRow("port choice without focus") << "portComboBox" << false;
        QTest::newRow("profile choice without focus") << "deviceComboBox" << false;
        QTest::newRow("port choice with focus") << "portComboBox" << true;
    }

    void wheelOverAChoice()
    {
        QFETCH(QString, choice);
        QFETCH(bool, focused);
        DerErerivController *controller = m_app->controller();
        auto *box = m_app->window()->findChild<QComboBox *>(choice);
        QVERIFY(box);
        controller->setSerialPort(m_app->ports()->availablePorts().at(0));
        controller->setDeviceIndex(0);
        const auto restore = qScopeGuard([controller] {
            controller->setSerialPort(nullptr);
            controller->setDeviceIndex(0);
        });
        m_app->window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_app->window()));
        (focused ? static_cast<QWidget *>(box) : ui()->uploadButton)->setFocus();
        QTRY_COMPARE(box->hasFocus(), focused);

        const QPoint centre = box->rect().center();
        QWheelEvent down(centre, box->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                         Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(box, &down);
        QCOMPARE(box->currentIndex(), focused ? 1 : 0);
        QCOMPARE(controller->serialPort() == m_app->ports()->availablePorts().at(0),
                 !focused || choice != "portComboBox");
        QCOMPARE(controller->deviceIndex(), focused && choice == "deviceComboBox" ? 1 : 0);
        QCOMPARE(box->hasFocus(), focused); // the wheel does not take the focus either
    }

    // Each message of the window's own is a changed accessible name that a screen reader
    // speaks, the same refusal said twice included; the system log has it too.
    void messagesReachAScreenReader()
    {
        // Static because the update handler is a plain function pointer, and a lambda can be
        // turned into one just when it captures nothing. Statics outlive the call, so both are set
        // afresh before the handler is installed.
        static QStringList heard; // the label's name at each change of it
        static QLabel *listenedTo = nullptr;
        heard.clear();
        listenedTo = m_app->window()->messageLabel();
        QAccessible::installUpdateHandler([](QAccessibleEvent *event) {
            if (event->object() == listenedTo && event->type() == QAccessible::NameChanged)
                heard << listenedTo->text();
        });
        // The handler is global to the application. Taking it out on every way out of the function
        // keeps later tests from feeding this list.
        const auto uninstall = qScopeGuard([] { QAccessible::installUpdateHandler(nullptr); });

        m_app->controller()->setSerialPort(nullptr);
        const QString refused = QStringLiteral("Select a serial port before uploading.");
        ui()->uploadButton->click();
        ui()->uploadButton->click();
        QCOMPARE(m_app->window()->messageLabel()->text(), refused);
        QCOMPARE(QAccessible::queryAccessibleInterface(m_app->window()->messageLabel())
                     ->text(QAccessible::Name),
                 refused);
        // Qt hands events on only to a live accessibility bridge, which offscreen has not.
        if (QAccessible::isActive())
            QCOMPARE(heard.count(refused), 2);
        QCOMPARE(m_app->log(), (QStringList{refused, refused}));
        // The window's own messages go to the message label and the log; the console must stay
        // empty.
        QVERIFY(ui()->receivedDataTextView->toPlainText().isEmpty());
    }

    // What a reader is told is plain text: no tooltip's markup in a description.
    void accessibleTextsArePlain()
    {
        DerErerivController *controller = m_app->controller();
        controller->setSerialPort(m_app->listed(QStringLiteral("ttyACM0")));
        QTemporaryDir dir;
        controller->setFileChooser([&dir](QWidget *) { return dir.path(); }); // refused
        const auto restore = qScopeGuard([controller] {
            controller->setFileChooser(nullptr);
            controller->setSerialPort(nullptr);
        });
        ui()->uploadButton->click();
        QVERIFY(!m_app->window()->messageLabel()->text().isEmpty());
        QVERIFY(!ui()->portIdentityLabel->toolTip().isEmpty());
        QStringList marked;
        for (QWidget *widget : m_app->window()->findChildren<QWidget *>()) {
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
            if (!accessible)
                continue;
            for (const QAccessible::Text text : {QAccessible::Name, QAccessible::Description}) {
                const QString said = accessible->text(text);
                if (Qt::mightBeRichText(said) || said.contains(QLatin1Char('<')))
                    marked << widget->objectName() + QLatin1String(": ") + said;
            }
        }
        QVERIFY2(marked.isEmpty(), qPrintable(marked.join(QLatin1Char('\n'))));
        QCOMPARE(QAccessible::queryAccessibleInterface(ui()->portIdentityLabel)
                     ->text(QAccessible::Description),
                 QStringLiteral("USB 2341:0043; Driver cdc_acm"));
    }

    // While the console is empty, a reader hears what its placeholder says.
    void consolePlaceholderIsItsDescription()
    {
        QPlainTextEdit *console = ui()->receivedDataTextView;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(console);
        const auto restore = qScopeGuard([console] { console->clear(); });
        QVERIFY(console->document()->isEmpty());
        QCOMPARE(accessible->text(QAccessible::Description), console->placeholderText());
        UploadConsole(console).append(QStringLiteral("avrdude: Version 7.1\n"));
        QCOMPARE(accessible->text(QAccessible::Description), QString());
        console->clear();
        QCOMPARE(accessible->text(QAccessible::Description), console->placeholderText());
    }

    // A refusal that names a long path is cut at the window's edge; the window keeps its
    // size, and the tooltip and the system log have the message whole, as it is.
    void longMessageKeepsTheWindowsSize()
    {
        QTemporaryDir dir;
        // A name that looks like markup: the tooltip shows it as it is.
        const QString path = dir.filePath(QStringLiteral("<i>") + QString(200, QLatin1Char('x')));
        QVERIFY(QDir().mkpath(path)); // a directory: refused as no regular file
        DerErerivController *controller = m_app->controller();
        controller->setSerialPort(m_app->ports()->availablePorts().at(0));
        controller->setFileChooser([path](QWidget *) { return path; });
        const auto restore = qScopeGuard([controller] {
            controller->setFileChooser(nullptr);
            controller->setSerialPort(nullptr);
        });
        const int width = m_app->window()->width();
        ui()->uploadButton->click();
        const QString refused =
            QStringLiteral("Not uploading %1: it is not a regular file.").arg(path);
        QCOMPARE(m_app->window()->messageLabel()->text(), refused);
        QCOMPARE(shownToolTip(m_app->window()->messageLabel()), refused);
        QTest::qWait(50); // the layout has been redone
        QCOMPARE(m_app->window()->width(), width);
        QCOMPARE(m_app->log(), QStringList{refused});
    }

    // The console wraps long lines at its edge, as a terminal does, and however small
    // the window is made, every control and five console lines stay in view.
    void consoleLayout()
    {
        QPlainTextEdit *console = ui()->receivedDataTextView;
        QCOMPARE(console->placeholderText(),
                 QStringLiteral("Choose the serial port your board is on and its device profile, "
                                "then press Upload Hex File… and pick the firmware file. What "
                                "avrdude writes shows here."));
        const QSize first = m_app->window()->size();
        const auto restore = qScopeGuard([&] {
            console->clear();
            m_app->window()->resize(first);
        });
        const QString longLine = QStringLiteral(
            "avrdude: reading input file /home/someone/Arduino/build/a-sketch-with-a-long-name."
            "ino.with_bootloader.hex for flash\n");
        console->setPlainText(longLine.repeated(20));
        QApplication::processEvents();
        QVERIFY(!console->horizontalScrollBar()->isVisible());
        QCOMPARE(console->horizontalScrollBar()->maximum(), 0);

        // Lines break between words, and inside one only when it is longer than a line:
        // the path here, once the window is made narrow enough.
        const auto breaks = [&] {
            QApplication::processEvents();
            qsizetype count = 0;
            QStringList cutWords;
            for (const QStringList &lines : consoleLines(console)) {
                count += lines.size();
                for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
                    const QString &line = lines.at(i);
                    const QString &next = lines.at(i + 1);
                    if (!line.isEmpty() && !next.isEmpty() && !line.back().isSpace() &&
                        !next.front().isSpace())
                        cutWords << line.right(8) + QLatin1Char('|') + next.left(8);
                }
            }
            return std::pair{count, cutWords};
        };
        console->setPlainText(
            QStringLiteral("avrdude: Device signature = 0x1e950f (probably m328p) and a few more "
                           "words for device so that the line is longer than the console\n"
                           "Writing | ################################################## | "
                           "100%% 0.92s and on and on to be longer than the line it is on\n"));
        const auto [wrapped, cut] = breaks();
        QVERIFY2(wrapped > 2, qPrintable(QString::number(wrapped)));
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1String(", "))));
        console->setPlainText(longLine.trimmed());
        m_app->window()->resize(m_app->window()->minimumSizeHint().width(), first.height());
        const auto [narrowLines, pathCut] = breaks();
        QVERIFY(narrowLines > 1);
        // Only the path, the one word longer than a line, is cut.
        const QString path = longLine.section(QLatin1Char(' '), 4, 4);
        QVERIFY(!pathCut.isEmpty());
        for (QString piece : pathCut)
            QVERIFY2(path.contains(piece.remove(QLatin1Char('|'))), qPrintable(piece));
        m_app->window()->resize(first);
        console->setPlainText(longLine.repeated(20));

        m_app->window()->resize(1, 1);
        QTRY_COMPARE(m_app->window()->size(),
                     m_app->window()->minimumSizeHint().expandedTo(m_app->window()->minimumSize()));
        const QFontMetrics metrics(UploadConsole::font());
        QVERIFY2(console->viewport()->height() >= 5 * metrics.lineSpacing(),
                 qPrintable(QString::number(console->viewport()->height())));
        const QRect inside = m_app->window()->rect();
        for (QWidget *control :
             QList<QWidget *>{ui()->portComboBox, ui()->deviceComboBox, ui()->baudRateComboBox,
                              ui()->openCloseButton, ui()->uploadButton, ui()->stopButton,
                              ui()->portIdentityLabel, console}) {
            const QRect where(control->mapTo(m_app->window(), QPoint()), control->size());
            QVERIFY2(inside.contains(where), qPrintable(control->objectName()));
            QVERIFY2(control->height() >= control->minimumSizeHint().height(),
                     qPrintable(control->objectName()));
        }
        QVERIFY(!console->horizontalScrollBar()->isVisible());
    }

    // A device chooses its own strings. Whatever it says is shown as those characters,
    // never as markup, with nothing that ends, forges or turns around a line, cut at a
    // bounded length; the window's own lines around it stay as they are, in order.
    void deviceStringsArePlainText_data()
    {
        QTest::addColumn<QString>("field");  // the board's "product" or "serial"
        QTest::addColumn<bool>("sysfsOnly"); // in sysfs alone, not in udev's properties
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("shown");
        // U+FFFD is expected in place of each line break, direction override or NUL, one for one,
        // so the rest of the text keeps its place.
        const QString placeholder(QChar(0xfffd));
        const auto same = [](const char *text) { return QString::fromUtf8(text); };
        QTest::newRow("markup") << "product" << false << same("<b>Uno</b>") << same("<b>Uno</b>");
        QTest::newRow("an image of /dev/zero")
            << "product" << false << same(R"(<img src="/dev/zero">)")
            << same(R"(<img src="/dev/zero">)");
        QTest::newRow("a comment that hides what follows")
            << "product" << false << same("<i>Uno</i><!--") << same("<i>Uno</i><!--");
        QTest::newRow("right-to-left override")
            << "product" << false << QStringLiteral("\u202eonU") << placeholder + "onU";
        QTest::newRow("newlines") << "product" << true
                                  << same("Uno\nYou may not open /dev/ttyACM0\nDriver evil")
                                  << "Uno" + placeholder + "You may not open /dev/ttyACM0" +
                                         placeholder + "Driver evil";
        QTest::newRow("newline in the serial number")
            << "serial" << true << same("S1\nDriver evil") << "S1" + placeholder + "Driver evil";
        // The length of 8 is given because fromUtf8() would otherwise stop at the NUL and the row
        // would test a plain "Uno".
        QTest::newRow("NUL") << "product" << false << QString::fromUtf8("Uno\0Nano", 8)
                             << "Uno" + placeholder + "Nano";
        // Cut to 255 characters plus an ellipsis, so 256 in all.
        QTest::newRow("100,000 characters")
            << "product" << true << QString(100000, u'A') << QString(255, u'A') + QChar(0x2026);
    }

    void deviceStringsArePlainText()
    {
        QFETCH(QString, field);
        QFETCH(bool, sysfsOnly);
        QFETCH(QString, said);
        QFETCH(QString, shown);
        const int minor = 10 + m_boardsPlugged++;
        MockDevices::UsbBoard board = Boards::uno(QStringLiteral("ttyACM%1").arg(minor), minor);
        board.byIdLink.clear();
        board.udevProperties = !sysfsOnly;
        const QString tty = m_app->devices()->addUsbBoard(board);
        // Set apart from the testbed's description of the board, which can carry neither
        // a NUL nor a newline.
        const QByteArray value = said.toUtf8();
        if (sysfsOnly)
            umockdev_testbed_set_attribute(
                m_app->devices()->testbed(),
                tty.section(QLatin1Char('/'), 0, -4).toUtf8().constData(),
                field.toUtf8().constData(), value.constData());
        else
            umockdev_testbed_set_property(m_app->devices()->testbed(), tty.toUtf8().constData(),
                                          "ID_MODEL_ENC",
                                          MockDevices::udevEncoded(said).toUtf8().constData());
        m_app->devices()->announce(tty, "add");
        const auto listed = [this, &board] { return m_app->listed(board.name); };
        QTRY_VERIFY(listed());
        const auto unplug = qScopeGuard([&] {
            m_app->controller()->setSerialPort(nullptr);
            m_app->devices()->unplug(tty);
            QTRY_VERIFY(!listed());
        });

        const bool product = field == QLatin1String("product");
        const QStringList lines = {
            (product ? shown : board.product) + QStringLiteral(" — Arduino (www.arduino.cc)"),
            QStringLiteral("USB 2341:0043, serial ") + (product ? board.serial : shown),
            QStringLiteral("Driver cdc_acm")};
        QComboBox *choice = ui()->portComboBox;
        const int index = int(m_app->ports()->availablePorts().indexOf(listed()));
        QCOMPARE(shownItemToolTip(choice, index), lines.join(QLatin1Char('\n')));
        m_app->controller()->setSerialPort(listed());
        QCOMPARE(shownToolTip(choice), lines.join(QLatin1Char('\n')));
        QCOMPARE(choice->accessibleDescription(),
                 WindowFixture::describedAs(choice, lines.join(QStringLiteral("; "))));
        // The line under the choice, in as many characters as the window has room for.
        const QString identity = lines.mid(0, 2).join(QStringLiteral(", "));
        const QString inLine = ui()->portIdentityLabel->text();
        QCOMPARE(ui()->portIdentityLabel->textFormat(), Qt::PlainText);
        QVERIFY2(inLine == identity ||
                     (inLine.endsWith(QChar(0x2026)) && identity.startsWith(inLine.chopped(1))),
                 qPrintable(inLine));
        QCOMPARE(shownToolTip(ui()->portIdentityLabel), lines.join(QLatin1Char('\n')));
    }

    void fileDragsAreOnlyLogged_data()
    {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("one file") << QList<QUrl>{QUrl::fromLocalFile("/tmp/blink.hex")} << QString()
                                  << QStringList{"drag enter", "prepare for drag",
                                                 "(\n    \"/tmp/blink.hex\"\n)"};
        QTest::newRow("two files")
            << QList<QUrl>{QUrl::fromLocalFile("/tmp/a.hex"), QUrl::fromLocalFile("/tmp/b c.hex")}
            << QString()
            << QStringList{"drag enter", "prepare for drag",
                           "(\n    \"/tmp/a.hex\",\n    \"/tmp/b c.hex\"\n)"};
        QTest::newRow("text only") << QList<QUrl>{} << QStringLiteral("hello") << QStringList{};
        QTest::newRow("web link") << QList<QUrl>{QUrl("https://example.org/x.hex")} << QString()
                                  << QStringList{};
    }

    // Sends the window an enter and a drop, then checks that they leave nothing behind but their
    // log lines: no port, no other profile and no text in the console.
    void fileDragsAreOnlyLogged()
    {
        QFETCH(QList<QUrl>, urls);
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QMimeData data;
        // Each kind of data is added just when the row names it, so the text row offers no list of
        // URLs.
        if (!urls.isEmpty())
            data.setUrls(urls);
        if (!text.isNull())
            data.setText(text);
        DerErerivController *controller = m_app->controller();
        const QString consoleBefore = ui()->receivedDataTextView->toPlainText();

        const QPoint centre = m_app->window()->rect().center();
        QDragEnterEvent enter(centre, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(m_app->window(), &enter);
        QCOMPARE(enter.isAccepted(), !expected.isEmpty());
        // Sent even when the enter was refused, which a real drag would not do. The drop handler
        // is thus checked by itself: for text or a web link it must log nothing either.
        QDropEvent drop(QPointF(centre), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                        Qt::NoModifier);
        QApplication::sendEvent(m_app->window(), &drop);

        QCOMPARE(m_app->log(), expected);
        QCOMPARE(controller->serialPort(), nullptr);
        QCOMPARE(controller->deviceIndex(), 0);
        QCOMPARE(ui()->receivedDataTextView->toPlainText(), consoleBefore);
    }

    void badCatalogueLeavesUsableWindow_data()
    {
        QTest::addColumn<QByteArray>("json"); // null: no catalogue at all
        // Where the catalogue the app reads leads: empty, it is the file itself; "etc",
        // a link to the one in etc, as installed; else a link to that path.
        QTest::addColumn<QString>("linkTo");
        QTest::addColumn<QString>("fault");
        QTest::newRow("missing") << QByteArray() << QString()
                                 << "cannot be read (No such file or directory)";
        QTest::newRow("not UTF-8") << QByteArray("{\"devices\":[{\"name\":\"\xc3\x28\"}]}")
                                   << QString() << "is not valid UTF-8 text";
        QTest::newRow("malformed")
            << QByteArray("{\"devices\":[") << QString() << "is not valid JSON";
        QTest::newRow("no entries")
            << QByteArray("{\"devices\":[]}") << QString() << "lists no devices";
        QTest::newRow("over its cap, linked from etc")
            << QByteArray("{\"devices\":[]}" + QByteArray(1024 * 1024, ' ')) << "etc"
            << "is larger than 1 MiB";
        QTest::newRow("missing, linked from etc") << QByteArray() << "etc"
                                                  << "cannot be read (No such file or directory)";
        QTest::newRow("a link to /dev/zero") << QByteArray() << "/dev/zero"
                                             << "is not a regular file";
        // Each entry's own fault is in the log; the window says where.
        QTest::newRow("every entry left out, linked from etc")
            << QByteArray(R"({"devices":[{"name":"Uno","usb":"2341:0043"},)"
                          R"({"name":"Leonardo","reset":"double tap"}]})")
            << "etc"
            << "has no usable entry; the system log (journalctl -t dereriv) says why each one "
               "was left out";
    }

    void badCatalogueLeavesUsableWindow()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, linkTo);
        QFETCH(QString, fault);
        QTemporaryDir prefix;
        QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("share/dereriv")));
        QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("etc/dereriv")));
        const QString catalogue = AppPaths(prefix.path()).resourcePath("devices.json");
        const QString target = linkTo == QLatin1String("etc")
                                   ? QFileInfo(prefix.path()).canonicalFilePath() +
                                         QStringLiteral("/etc/dereriv/devices.json")
                                   : linkTo;
        if (!target.isEmpty())
            QVERIFY(QFile::link(target, catalogue));
        if (!json.isNull()) {
            QFile file(target.isEmpty() ? catalogue : target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(json);
        }
        // The app names the file it was told to read and, for a link, the one it leads to.
        const QString named = target.isEmpty()
                                  ? catalogue
                                  : QStringLiteral("%1, a link to %2,").arg(catalogue, target);

        AppShell shell{AppPaths(prefix.path()), m_app->ports()};
        shell.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        // "awaking from nib", then the catalogue's fault, or each entry's and the summary.
        const QStringList log = m_app->log();
        QCOMPARE(log.size(), fault.contains(QLatin1String("no usable entry")) ? 4 : 2);
        QCOMPARE(log.last(), QStringLiteral("awaking from nib"));
        QVERIFY2(
            log.at(log.size() - 2).startsWith(QStringLiteral("Device catalogue %1 ").arg(named)),
            qPrintable(log.join('\n')));
        Ui::MainWindow *window = shell.window()->ui();
        QCOMPARE(window->deviceComboBox->count(), 0);
        QCOMPARE(window->deviceComboBox->currentIndex(), -1);
        QCOMPARE(shell.controller()->device(), nullptr);
        QCOMPARE(window->portComboBox->count(), 2);
        // Why there is nothing to choose is said at once, with the file to mend.
        const QString why = shell.window()->messageLabel()->text();
        QVERIFY2(why.startsWith(QStringLiteral("No device profiles: %1 ").arg(named)) &&
                     why.contains(fault) &&
                     why.endsWith(QLatin1String(". Correct it and start Dereriv again.")),
                 qPrintable(why));

        // Still usable: a port can be chosen and an upload is refused in words, which
        // say there is no profile, not that one should be chosen.
        emit window->portComboBox->activated(0);
        QCOMPARE(shell.controller()->serialPort(), m_app->ports()->availablePorts().at(0));
        window->uploadButton->click();
        const QString said = shell.window()->messageLabel()->text();
        QCOMPARE(said, why);
        QCOMPARE(window->receivedDataTextView->toPlainText(), QString());
        shell.controller()->setSerialPort(nullptr);
    }

    // One id in five profiles: the hint names three and counts the others.
    void profileHintNamesAFewOfMany()
    {
        QTemporaryDir prefix;
        QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("share/dereriv")));
        QFile file(prefix.filePath(QStringLiteral("share/dereriv/devices.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"devices":[{"name":"Other","device":"m"},
            {"name":"A","device":"m","usb":["2341:0043"]},{"name":"B","device":"m","usb":["2341:0043"]},
            {"name":"C","device":"m","usb":["2341:0043"]},{"name":"D","device":"m","usb":["2341:0043"]},
            {"name":"E","device":"m","usb":["2341:0043"]}]})");
        file.close();

        AppShell shell{AppPaths(prefix.path()), m_app->ports()};
        Ui::MainWindow *window = shell.window()->ui();
        shell.controller()->setSerialPort(m_app->listed("ttyACM0")); // 2341:0043
        QCOMPARE(window->profileHintLabel->text(),
                 QStringLiteral("This board reports USB 2341:0043, which fits “A”, “B” or “C” "
                                "(and 2 more)."));
        shell.controller()->setDeviceIndex(5); // "E", one of those not named, fits too
        QCOMPARE(window->profileHintLabel->text(), QString());
        shell.controller()->setSerialPort(nullptr);
    }

    // In the open list of many profiles, typing a name's first letters goes to it, and
    // Return chooses it.
    void typingInTheProfileListFindsTheBoard_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("found");
        QTest::newRow("a board of its own") << "Arduino Mic" << "Arduino Micro";
        QTest::newRow("a variant") << "arduino nano (atmega1" << "Arduino Nano (ATmega168)";
        QTest::newRow("past the Arduinos") << "Lin" << "Linino One";
    }

    void typingInTheProfileListFindsTheBoard()
    {
        QFETCH(QString, typed);
        QFETCH(QString, found);
        QComboBox *profiles = ui()->deviceComboBox;
        const auto restore = qScopeGuard([this] { m_app->controller()->setDeviceIndex(0); });
        QVERIFY(profiles->count() > 30);
        QVERIFY(m_app->show(true));
        profiles->setFocus();
        profiles->showPopup();
        QTRY_VERIFY(profiles->view()->isVisible());
        // Letters typed within the interval add to one search: a new name starts after it.
        QTest::qWait(QApplication::keyboardInputInterval() + 100);
        QTest::keyClicks(profiles->view(), typed);
        QCOMPARE(profiles->view()->currentIndex().data().toString(), found);
        QTest::keyClick(profiles->view(), Qt::Key_Return);
        QTRY_VERIFY(!profiles->view()->isVisible());
        QCOMPARE(m_app->controller()->device()->name(), found);
    }

    // A profile whose "usb" member is malformed is left out, with its line; the others
    // load and a board still gets its hint from them.
    void badUsbMemberLeavesTheProfileOut()
    {
        QTemporaryDir prefix;
        QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("share/dereriv")));
        const QString catalogue = prefix.filePath(QStringLiteral("share/dereriv/devices.json"));
        QFile file(catalogue);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"devices":[
            {"name":"Plain","device":"atmega328p","programmer":"arduino","baud":"115200"},
            {"name":"Broken","device":"atmega328p","usb":["2341:43"]},
            {"name":"Fits","device":"atmega328p","usb":["2341:0043"]}]})");
        file.close();

        AppShell shell{AppPaths(prefix.path()), m_app->ports()};
        shell.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        Ui::MainWindow *window = shell.window()->ui();
        QCOMPARE(itemsOf(window->deviceComboBox), (QStringList{"Plain", "Fits"}));
        const QStringList lines = m_app->log().filter(catalogue);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QLatin1String("entry 2 (\"Broken\")")) &&
                     lines.first().contains(QLatin1String("\"usb\"")),
                 qPrintable(lines.first()));
        shell.controller()->setSerialPort(m_app->listed("ttyACM0")); // 2341:0043
        QCOMPARE(window->profileHintLabel->text(),
                 QStringLiteral("This board reports USB 2341:0043, which fits “Fits”."));
        shell.controller()->setSerialPort(nullptr);
    }

    // Help ▸ Board List names the file the boards come from (for an installed
    // catalogue, the one in etc that its link leads to) and how to add a board, as plain
    // text that a screen reader gets whole.
    void boardListHelpNamesTheFileToEdit_data()
    {
        QTest::addColumn<bool>("linkedFromEtc");
        QTest::newRow("the file itself, as in a build tree") << false;
        QTest::newRow("a link into etc, as installed") << true;
    }

    void boardListHelpNamesTheFileToEdit()
    {
        QFETCH(bool, linkedFromEtc);
        QTemporaryDir prefix;
        QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("share/dereriv")));
        QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("etc/dereriv")));
        const QString catalogue = AppPaths(prefix.path()).resourcePath("devices.json");
        const QString edited = linkedFromEtc ? QFileInfo(prefix.path()).canonicalFilePath() +
                                                   QStringLiteral("/etc/dereriv/devices.json")
                                             : catalogue;
        QFile file(edited);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"devices":[{"name":"Uno","device":"atmega328p"}]})");
        file.close();
        if (linkedFromEtc)
            QVERIFY(QFile::link(edited, catalogue));

        AppShell shell{AppPaths(prefix.path()), m_app->ports()};
        shell.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        auto *action = shell.window()->findChild<QAction *>(QStringLiteral("actionBoardList"));
        QVERIFY2(action, "no Board List action");
        QVERIFY(shell.window()->ui()->helpMenu->actions().contains(action));
        action->trigger();
        QPointer<QMessageBox> box = shell.window()->findChild<QMessageBox *>();
        QVERIFY(box);
        QTRY_VERIFY(box->isVisible());
        QCOMPARE(box->windowTitle(), QStringLiteral("Board List"));
        QCOMPARE(box->textFormat(), Qt::PlainText);
        const QString text = box->text();
        QVERIFY2(text.startsWith(QStringLiteral("The boards Dereriv offers come from the board "
                                                "list, %1.")
                                     .arg(edited)),
                 qPrintable(text));
        for (const QString &part :
             {QStringLiteral("To add a board"), QStringLiteral("\"devices\""),
              QStringLiteral("start Dereriv again"), QStringLiteral("journalctl -t dereriv")})
            QVERIFY2(text.contains(part), qPrintable(part + QStringLiteral(" not in: ") + text));
        // What a screen reader is given: the box by its title, with the whole text.
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Board List"));
        QCOMPARE(accessible->text(QAccessible::Description), text);

        // A second request shows the same box, not another one.
        action->trigger();
        QCOMPARE(shell.window()->findChildren<QMessageBox *>().size(), 1);
        box->button(QMessageBox::Close)->click();
        QTRY_VERIFY(!box);
    }

    void longNamesAreShortenedForShow_data()
    {
        QTest::addColumn<QString>("name");
        // That is 1,048,512 letters. The JSON around them adds 38 bytes, so the whole file stays
        // 26 bytes short of 1 MiB.
        QTest::newRow("a name of 1 MiB") << QString(1024 * 1024 - 64, QLatin1Char('N'));
        // Each of the eight characters takes two UTF-16 units. After 254 letters, a cut at 255
        // units would keep the first half of a pair and lose the second.
        QTest::newRow("cut inside a surrogate pair")
            << QString(254, QLatin1Char('N')) + QString::fromUtf8("\xf0\x9f\x98\x80").repeated(8);
    }

    void longNamesAreShortenedForShow()
    {
        QFETCH(QString, name);
        QTemporaryDir prefix;
        QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("share/dereriv")));
        QFile file(prefix.filePath(QStringLiteral("share/dereriv/devices.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"devices":[{"name":")" + name.toUtf8() + R"(","device":"m"}]})");
        // Closed by hand because the file object lives on to the end of the function; the shell
        // below must not read a catalogue whose end is still in a buffer.
        file.close();

        AppShell shell{AppPaths(prefix.path()), m_app->ports()};
        shell.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        QCOMPARE(shell.controller()->device()->name(), name); // the profile keeps it whole
        const QString shown = shell.window()->ui()->deviceComboBox->currentText();
        QVERIFY2(shown.size() <= 256, qPrintable(QString::number(shown.size())));
        QVERIFY(shown.endsWith(QChar(0x2026)));
        QVERIFY(name.startsWith(shown.chopped(1)));
        // Half a surrogate pair left before the ellipsis would make the text invalid. In the
        // second row the cut has to fall at 254 units or earlier, not at 255.
        QVERIFY(QStringView(shown).isValidUtf16());
        // Not as wide as its name: the window still fits a screen.
        QVERIFY(shell.window()->minimumSizeHint().width() < 2000);
    }

    // Last: it ends the application's event loop.
    void closingTheWindowQuitsAndClosesPorts()
    {
        DerErerivController *controller = m_app->controller();
        // Held as pointers because the port list is empty by the end, while the state of both
        // ports is still read after the event loop has finished.
        SerialPort *acm0 = m_app->ports()->availablePorts().at(0);
        SerialPort *usb0 = m_app->ports()->availablePorts().at(1);
        controller->setSerialPort(acm0);
        controller->openOrClosePort();
        QTRY_VERIFY(acm0->isOpen());
        QVERIFY(!usb0->isOpen());

        // exec() blocks, so the close is queued first and runs once the loop has started. Closing
        // the last visible window ends the loop, and exec() returns 0.
        QTimer::singleShot(0, m_app->window(), &QWidget::close);
        QCOMPARE(QApplication::exec(), 0);

        QVERIFY(!acm0->isOpen());
        QVERIFY(!usb0->isOpen()); // never opened, and left as it was
        QCOMPARE(controller->serialPort(), nullptr);
        QCOMPARE(ui()->openCloseButton->text(), QStringLiteral("&Open/Close Port"));
        QVERIFY(!ui()->openCloseButton->isChecked());
        QVERIFY(m_app->ports()->availablePorts().isEmpty());
    }
};

// Makes the QApplication that the widgets need and runs the private slots in the order they are
// declared, on which the shared fixture and the closing test depend.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"

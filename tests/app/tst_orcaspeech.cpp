// What a screen-reader user hears: the window driven by keys on X (xdotool), the real
// Orca listening over AT-SPI with speech off, its debug log read for what it says. Run
// by its CTest entry inside a private D-Bus session on Xvfb, under umockdev-wrapper.

#include "boards.h"
#include "lockholderprocess.h"
#include "orcaprocess.h"
#include "processprobes.h"
#include "ptypair.h"
#include "windowfixture.h"

#include "intelhexwriter.h"
#include "portdescription.h"
#include "simulatorprocess.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <unistd.h>

namespace {

constexpr int uploadTimeoutMs = 60000;
const QString doneLine = QStringLiteral("avrdude done.  Thank you.");

QList<qint64> avrdudeChildren()
{
    return childProcesses(::getpid(), "avrdude");
}

} // namespace

class TestOrcaSpeech : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<OrcaProcess> m_orca;
    std::unique_ptr<WindowFixture> m_app;
    QTemporaryDir m_dir;

    MainWindow *window() const { return m_app->window(); }
    Ui::MainWindow *ui() const { return m_app->ui(); }
    DerErerivController *controller() const { return m_app->controller(); }
    QString message() const { return window()->messageLabel()->text(); }

    // A key as the user presses it: through the X server, so that Orca sees it too.
    static bool press(const QString &key)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_PRELOAD"));
        QProcess xdotool;
        xdotool.setProcessEnvironment(env);
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), key});
        return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
    }

    // Moves the focus as a user would, and waits until Orca has followed it.
    void focus(QWidget *widget, const QString &said)
    {
        if (widget->hasFocus())
            return; // nothing moves, and Orca says nothing anew
        m_orca->mark();
        widget->setFocus(Qt::TabFocusReason);
        QVERIFY2(m_orca->waitForSpoken(said), qPrintable(m_orca->spoken().join(u'|')));
    }

    // Whether Orca said the text after it said the anchor, since the mark.
    bool saidAfter(const QString &anchor, const QString &text)
    {
        const QStringList said = m_orca->spoken();
        qsizetype from = 0;
        while (from < said.size() && !said.at(from).contains(anchor))
            ++from;
        for (qsizetype i = from; i < said.size(); ++i)
            if (said.at(i).contains(text) && (i > from || said.at(i) != anchor))
                return true;
        return false;
    }

    QString writeHex(const QString &name, int bytes)
    {
        const QString path = m_dir.filePath(name);
        if (!IntelHexWriter::writeFile(path, IntelHexWriter::randomFirmware(bytes)))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_orca = std::make_unique<OrcaProcess>();
        QVERIFY2(m_orca->start(), qPrintable(m_orca->errorString()));
        m_app = std::make_unique<WindowFixture>(QStringList{});
        m_orca->mark();
        QVERIFY(m_app->show(true));
        QVERIFY2(m_orca->waitForSpoken(QStringLiteral("Dereriv")),
                 qPrintable(m_orca->spoken().join(u'|')));
    }
    void cleanupTestCase()
    {
        m_app.reset();
        m_orca.reset();
    }
    void cleanup()
    {
        controller()->setFileChooser(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren(), QList<qint64>{}, 10000);
    }

    // A refusal is said once as it appears, with nothing else of the window's, and goes
    // once a port is chosen.
    void refusalIsSpokenOnceAndGoesWithItsCause()
    {
        focus(ui()->uploadButton, QStringLiteral("Upload Hex File…"));
        m_orca->mark();
        QVERIFY(press(QStringLiteral("space")));
        QTRY_VERIFY(!message().isEmpty()); // no port at all: "… connect your board."
        const QString refusal = message();
        QVERIFY2(m_orca->waitForSpoken(refusal), qPrintable(m_orca->spoken().join(u'|')));
        QTest::qWait(500); // for a second saying, which must not come
        QCOMPARE(m_orca->countSpoken(refusal), 1);
        QVERIFY2(m_orca->spoken().filter(QStringLiteral("last message")).isEmpty(),
                 qPrintable(m_orca->spoken().join(u'|')));
        QCOMPARE(message(), refusal);

        const QString path = m_app->devices()->addUsbBoard(Boards::uno());
        m_app->devices()->announce(path, "add");
        QTRY_VERIFY(m_app->listed(QStringLiteral("ttyACM0")));
        const auto unplug = qScopeGuard([&] {
            controller()->setSerialPort(nullptr);
            m_app->devices()->unplug(path);
            QTRY_COMPARE(ui()->portComboBox->count(), 0);
        });
        focus(ui()->portComboBox, QStringLiteral("Serial port"));
        QVERIFY(press(QStringLiteral("Down")));
        QTRY_COMPARE(controller()->serialPort(), m_app->listed(QStringLiteral("ttyACM0")));
        QCOMPARE(message(), QString());
    }

    // A board another copy holds, found so as Upload takes the focus, is refused before
    // the file dialog, and the refusal is spoken.
    void heldBoardsRefusalIsSpoken()
    {
        const PtyPair board;
        const LockHolder elsewhere(
            {QStringLiteral("--name"), QStringLiteral("dereriv"), board.slavePath});
        QCOMPARE(elsewhere.said, QByteArray("Held"));
        SerialPort port(QStringLiteral("held board"), board.slavePath);
        const auto unselect = qScopeGuard([&] { controller()->setSerialPort(nullptr); });
        controller()->setSerialPort(&port);
        focus(ui()->uploadButton, QStringLiteral("Upload Hex File…"));
        QTRY_VERIFY(!controller()->isLookingAhead());
        // Should the dialog come all the same, it goes, and the test fails below.
        QTimer dialogGuard;
        connect(&dialogGuard, &QTimer::timeout, this, [] {
            if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                dialog->reject();
        });
        dialogGuard.start(3000);
        m_orca->mark();
        QVERIFY(press(QStringLiteral("space")));
        QTRY_VERIFY(!message().isEmpty());
        const QString refusal = message();
        QVERIFY2(refusal.contains(QStringLiteral("already running in another Dereriv window")),
                 qPrintable(refusal));
        QVERIFY2(m_orca->waitForSpoken(refusal), qPrintable(m_orca->spoken().join(u'|')));
    }

    // Each choice says its value when it takes the focus, and its new value alone, once,
    // when a key changes it in the closed list; the focus stays on it.
    void choicesSpeakTheirValues_data()
    {
        QTest::addColumn<QString>("choiceName");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("startIndex"); // -1: as it is
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("changes");
        QTest::addColumn<int>("boardMinor"); // -1: none plugged
        const QString profile = QStringLiteral("deviceComboBox");
        QTest::newRow("profile, Down") << profile << "Device profile" << -1 << "Down" << true << -1;
        QTest::newRow("profile, End") << profile << "Device profile" << -1 << "End" << true << -1;
        QTest::newRow("profile, Home") << profile << "Device profile" << 3 << "Home" << true << -1;
        QTest::newRow("profile, typed") << profile << "Device profile" << -1 << "l" << true << -1;
        QTest::newRow("port, Down") << "portComboBox" << "Serial port" << -1 << "Down" << true << 3;
        // Its one rate is both the first and the last.
        QTest::newRow("baud, Down") << "baudRateComboBox" << "Baud rate" << -1 << "Down" << false << -1;
    }
    void choicesSpeakTheirValues()
    {
        QFETCH(QString, choiceName);
        QFETCH(QString, label);
        QFETCH(int, startIndex);
        QFETCH(QString, key);
        QFETCH(bool, changes);
        QFETCH(int, boardMinor);
        auto *choice = window()->findChild<QComboBox *>(choiceName);
        QVERIFY(choice);
        QString path;
        if (boardMinor >= 0) { // a device's name, once gone, is not to be plugged again
            const QString name = QStringLiteral("ttyACM%1").arg(boardMinor);
            path = m_app->devices()->addUsbBoard(Boards::uno(name, boardMinor));
            m_app->devices()->announce(path, "add");
            QTRY_VERIFY(m_app->listed(name));
        }
        const int firstProfile = controller()->deviceIndex();
        const auto restore = qScopeGuard([&] {
            controller()->setDeviceIndex(firstProfile);
            controller()->setSerialPort(nullptr);
            if (!path.isEmpty())
                m_app->devices()->unplug(path);
            QTRY_COMPARE(ui()->portComboBox->count(), 0);
        });
        if (startIndex >= 0)
            controller()->setDeviceIndex(startIndex);
        if (choice->hasFocus()) // for Orca to hear it take the focus
            focus(ui()->uploadButton, QStringLiteral("Upload Hex File…"));
        const QString before =
            choice->currentIndex() < 0 ? choice->placeholderText() : choice->currentText();
        QVERIFY(!before.isEmpty());
        focus(choice, label);
        QVERIFY2(QTest::qWaitFor([&] { return saidAfter(label, before); }, 60000),
                 qPrintable(m_orca->spoken().join(u'|')));

        QVERIFY(m_orca->waitUntilQuiet());
        m_orca->mark();
        const int beforeIndex = choice->currentIndex();
        QVERIFY(press(key));
        if (changes) {
            QTRY_VERIFY(choice->currentIndex() != beforeIndex);
            QVERIFY2(m_orca->waitForSpoken(choice->currentText()),
                     qPrintable(m_orca->spoken().join(u'|')));
        }
        QVERIFY(m_orca->waitUntilQuiet());
        if (!changes)
            QCOMPARE(choice->currentIndex(), beforeIndex);
        QStringList values;
        for (const QString &said : m_orca->spoken())
            if (said.contains(choice->currentText()))
                values << said;
        QCOMPARE(values.size(), changes ? 1 : 0);
        // Orca 43 is given the value alone, before anything else (a board line may follow),
        // its label and role said on focus; Orca 48 says them again with it, its own way
        // of saying a changed combo box.
        if (changes && QT_VERSION < QT_VERSION_CHECK(6, 8, 0)) {
            const QString first = m_orca->spoken().value(0);
            QCOMPARE(first.chopped(first.endsWith(u'.') ? 1 : 0), choice->currentText());
        }
        QCOMPARE(QApplication::focusWidget(), choice);
    }

    // The board's line under the port choice and the profile's hint are said as they
    // change, while the focus stays where it is.
    void boardLineAndHintAreSpoken()
    {
        const QString path = m_app->devices()->addUsbBoard(Boards::mega(QStringLiteral("ttyACM5"), 5));
        m_app->devices()->announce(path, "add");
        QTRY_VERIFY(m_app->listed(QStringLiteral("ttyACM5")));
        const auto unplug = qScopeGuard([&] {
            controller()->setSerialPort(nullptr);
            m_app->devices()->unplug(path);
            QTRY_COMPARE(ui()->portComboBox->count(), 0);
        });
        focus(ui()->portComboBox, QStringLiteral("Serial port"));
        m_orca->mark();
        QVERIFY(press(QStringLiteral("Down")));
        QTRY_COMPARE(controller()->serialPort(), m_app->listed(QStringLiteral("ttyACM5")));
        const QString hint =
            QStringLiteral("This board reports USB 2341:0042, which fits “Arduino Mega "
                           "(ATmega1280)” or “Arduino Mega 2560”.");
        QVERIFY2(m_orca->waitForSpoken(hint), qPrintable(m_orca->spoken().join(u'|')));
        // The board line too, which the hint names as well.
        QVERIFY2(m_orca->countSpoken(QStringLiteral("Arduino Mega 2560 — Arduino")) > 0,
                 qPrintable(m_orca->spoken().join(u'|')));
        QCOMPARE(QApplication::focusWidget(), ui()->portComboBox);
        QTest::qWait(500);
        QCOMPARE(m_orca->countSpoken(hint), 1);
    }

    // An upload's words: "already running" said while it runs and gone once it ended,
    // the stopped one kept, the focus back on Upload after Stop. A board that never
    // answers keeps avrdude trying long enough for Orca to catch up with each.
    void uploadMessagesAreSpokenAndGo()
    {
        PtyPair silent;
        SerialPort port(QStringLiteral("silent board"), silent.slavePath);
        const auto unselect = qScopeGuard([this] { controller()->setSerialPort(nullptr); });
        controller()->setSerialPort(&port);
        controller()->setFileChooser(
            [hex = writeHex(QStringLiteral("small.hex"), 2000)](QWidget *) { return hex; });
        const QString busy = QStringLiteral("An upload to silent board is already running.");

        focus(ui()->uploadButton, QStringLiteral("Upload Hex File…"));
        QVERIFY(press(QStringLiteral("space")));
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 1, 10000);
        m_orca->mark();
        QVERIFY(press(QStringLiteral("space")));
        QVERIFY2(m_orca->waitForSpoken(busy), qPrintable(m_orca->spoken().join(u'|')));
        focus(ui()->stopButton, QStringLiteral("Stop"));
        m_orca->mark();
        QVERIFY(press(QStringLiteral("space")));
        const QString stopped = QStringLiteral("Upload to silent board stopped.");
        QVERIFY2(m_orca->waitForSpoken(stopped), qPrintable(m_orca->spoken().join(u'|')));
        QTRY_COMPARE(QApplication::focusWidget(), ui()->uploadButton);
        QCOMPARE(message(), stopped); // it stays: what it tells is over
        QCOMPARE(m_orca->countSpoken(stopped), 1);

        QVERIFY(press(QStringLiteral("space")));
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 1, 10000);
        QVERIFY(press(QStringLiteral("space")));
        QTRY_COMPARE(message(), busy);
        // avrdude gives up on the silent board by itself.
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren(), QList<qint64>{}, uploadTimeoutMs);
        QTRY_COMPARE(message(), QString());
    }

    // avrdude's last lines, read from the console by keys: its end, then line by line up.
    void consoleIsReadLineByLine()
    {
        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));
        SerialPort port(QStringLiteral("simulated board"), board.ptyPath());
        const auto unselect = qScopeGuard([this] { controller()->setSerialPort(nullptr); });
        controller()->setSerialPort(&port);
        controller()->setFileChooser(
            [hex = writeHex(QStringLiteral("tiny.hex"), 1000)](QWidget *) { return hex; });
        const auto done = [this] { return ui()->receivedDataTextView->toPlainText().count(doneLine); };
        const qsizetype doneBefore = done(); // an earlier upload's end is in the console too
        focus(ui()->uploadButton, QStringLiteral("Upload Hex File…"));
        QVERIFY(press(QStringLiteral("space")));
        QTRY_COMPARE_WITH_TIMEOUT(done(), doneBefore + 1, uploadTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren(), QList<qint64>{}, 10000);

        // Once Orca has taken in all of avrdude's output: its caret moves with the text,
        // and Orca would follow the caret before it heard of the focus.
        QVERIFY(m_orca->waitUntilQuiet());
        focus(ui()->receivedDataTextView, QStringLiteral("Upload console"));
        m_orca->mark();
        QVERIFY(press(QStringLiteral("ctrl+End")));
        // Up, a line at a time, past the blank ones at the end, each heard before the next.
        const auto upUntilHeard = [this](const QString &text, int lines) {
            for (int line = 0; line < lines && m_orca->countSpoken(text) == 0; ++line) {
                const qsizetype before = m_orca->spoken().size();
                if (!press(QStringLiteral("Up")) ||
                    !QTest::qWaitFor([&] { return m_orca->spoken().size() > before; }, 30000))
                    return false;
            }
            return m_orca->countSpoken(text) > 0;
        };
        QVERIFY2(upUntilHeard(doneLine, 4), qPrintable(m_orca->spoken().join(u'|')));
        QVERIFY2(upUntilHeard(QStringLiteral("bytes of flash verified"), 8),
                 qPrintable(m_orca->spoken().join(u'|')));
        QVERIFY(ui()->receivedDataTextView->isReadOnly());
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestOrcaSpeech test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_orcaspeech.moc"

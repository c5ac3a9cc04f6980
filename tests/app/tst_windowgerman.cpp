// The window under a German locale, with the string tables as the app loads them: our
// texts and the dialogs that Qt draws (the file dialog, the About box's buttons).
#include "mnemonics.h"
#include "translations.h"
#include "windowfixture.h"

#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <memory>

// Holds German literals against one real window that initTestCase builds and the later slots
// share. Two tests run from tables: one reads properties of named objects in the window, the other
// asks the translators directly for texts that show up only later. The rest open the menus,
// dialogs and boxes themselves and read what appears. QtTest runs the slots in the order they are
// declared, so a test that selects a port or plugs in a board puts that back through a scope
// guard.
class TestWindowGerman : public QObject
{
    Q_OBJECT

private:
    // Null until initTestCase has run; window() and ui() below dereference it without a check.
    std::unique_ptr<WindowFixture> m_app;

    MainWindow *window() const { return m_app->window(); }
    Ui::MainWindow *ui() const { return m_app->ui(); }

private slots:
    void initTestCase()
    {
        // From here on a default-constructed QLocale is German, so the result does not depend on
        // the locale of the machine that runs the test.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const AppPaths paths(QStringLiteral(DERERIV_BUILD_PREFIX));
        // The translators have to be in place before the window is built: tr() translates at the
        // moment it is called, and a widget that already has its text keeps it unless something
        // sets it again.
        QVERIFY(installTranslations(paths));
        m_app = std::make_unique<WindowFixture>(QStringList{"ttyACM0"}, paths);
        QVERIFY(m_app->show());
    }

    void textsAreGerman_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QString>("expected");
        // The ampersands are part of the expected value, so a mnemonic that moves to another
        // letter fails here as well as a changed word.
        const QList<std::tuple<const char *, const char *, QString>> rows = {
            {"portLabel", "text", QStringLiteral("Serieller &Anschluss:")},
            {"deviceLabel", "text", QStringLiteral("&Geräteprofil:")},
            {"baudRateLabel", "text", QStringLiteral("&Baudrate:")},
            {"baudRateComboBox", "toolTip",
             QStringLiteral("Die Übertragungsgeschwindigkeit des gewählten Anschlusses, solange er "
                            "geöffnet ist. Beim Hochladen gilt die Baudrate des Geräteprofils.")},
            {"uploadButton", "text", QStringLiteral("Hex-Datei hoch&laden…")},
            {"fileMenu", "title", QStringLiteral("&Datei")},
            {"portMenu", "title", QStringLiteral("A&nschluss")},
            {"helpMenu", "title", QStringLiteral("&Hilfe")},
            {"actionUploadHexFile", "text", QStringLiteral("Hex-Datei hoch&laden…")},
            {"actionQuit", "text", QStringLiteral("&Beenden")},
            {"actionOpenClosePort", "text", QStringLiteral("Anschluss ö&ffnen/schließen")},
            {"actionAbout", "text", QStringLiteral("&Über Dereriv")},
            {"actionBoardList", "text", QStringLiteral("&Platinenliste…")},
            {"actionStopAllUploads", "text", QStringLiteral("&Alle Hochladevorgänge stoppen")},
            {"openCloseButton", "text", QStringLiteral("Anschluss ö&ffnen/schließen")},
            {"statusBar", "accessibleName", QStringLiteral("Status")},
            {"receivedDataTextView", "placeholderText",
             QStringLiteral("Wählen Sie den seriellen Anschluss Ihrer Platine und ihr Geräteprofil, "
                            "drücken Sie dann „Hex-Datei hochladen…“ und wählen Sie die "
                            "Firmware-Datei. Was avrdude schreibt, erscheint hier.")},
        };
        // The row's name becomes, for example, "portLabel text", and a failure reports it. The
        // streamed values must match the columns in order and type, which is why the property is
        // turned into a QByteArray.
        for (const auto &[object, property, expected] : rows)
            QTest::addRow("%s %s", object, property)
                << QString::fromLatin1(object) << QByteArray(property) << expected;
    }

    void textsAreGerman()
    {
        QFETCH(QString, object);
        QFETCH(QByteArray, property);
        QFETCH(QString, expected);
        // Looking up by object name as a plain QObject lets one test cover labels, menus and
        // actions alike. An unknown name gives null and stops at the next line; an unknown
        // property reads as an empty string and fails the comparison.
        const QObject *found = window()->findChild<QObject *>(object);
        QVERIFY(found);
        QCOMPARE(found->property(property.constData()).toString(), expected);
    }

    // Texts the window shows only while uploading, stopping or quitting.
    void laterTextsAreGerman_data()
    {
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("expected");
        const QList<std::tuple<const char *, const char *, QString>> rows = {
            {"UploadTexts", "An upload to %1 is already running.",
             QStringLiteral("Auf %1 wird bereits hochgeladen.")},
            {"UploadTexts", "Upload to %1 stopped.", QStringLiteral("Hochladen auf %1 gestoppt.")},
            {"UploadTexts", "Upload to %1 stopped: the port was removed.",
             QStringLiteral("Hochladen auf %1 gestoppt: Der Anschluss wurde entfernt.")},
            {"MainWindow", "Uploading to %1", QStringLiteral("Auf %1 wird hochgeladen")},
            {"MainWindow", "S&top Upload to %1", QStringLiteral("Hochladen auf %1 &stoppen")},
            {"MainWindow", "Stop the upload to %1", QStringLiteral("Das Hochladen auf %1 stoppen")},
            {"MainWindow", "An upload to %1 is still running.",
             QStringLiteral("Auf %1 wird noch hochgeladen.")},
            {"MainWindow", "Quitting stops it and may leave the board half-written.",
             QStringLiteral("Beenden stoppt es und kann die Platine halb beschrieben zurücklassen.")},
            {"MainWindow", "&Stop and Quit", QStringLiteral("&Stoppen und beenden")},
        };
        // The English source serves as the row's name. newRow() takes it literally, whereas
        // addRow() would read the "%1" in it as a printf conversion.
        for (const auto &[context, source, expected] : rows)
            QTest::newRow(source) << QString::fromLatin1(context) << QString::fromLatin1(source)
                                  << expected;
    }

    void laterTextsAreGerman()
    {
        QFETCH(QString, context);
        QFETCH(QString, source);
        QFETCH(QString, expected);
        // translate() returns the source unchanged when no table has the entry, so a missing or
        // reworded one shows up as English against the German. The "%1" stays in both, since no
        // argument is filled in here.
        QCOMPARE(QCoreApplication::translate(qPrintable(context), qPrintable(source)), expected);
    }

    // The lines under the profile choice, on the window: what the profile does, and the
    // profile that fits a board which names itself, in German quotation marks.
    void profileLinesAreGerman()
    {
        // A second board beside the fixture's ttyACM0. Its USB ids are the ones the hint at the
        // end has to repeat, as 2341:0042.
        MockDevices::UsbBoard mega;
        mega.name = QStringLiteral("ttyACM7");
        mega.minor = 7;
        mega.vendorId = QStringLiteral("2341");
        mega.productId = QStringLiteral("0042");
        mega.driver = QStringLiteral("cdc_acm");
        const QString board = m_app->devices()->addUsbBoard(mega);
        m_app->devices()->announce(board, "add");
        QTRY_VERIFY(m_app->listed("ttyACM7"));
        DerErerivController *controller = m_app->controller();
        // A failing check returns early, so the cleanup sits in a guard. The selection is cleared
        // before the unplug, and both matter later: noPortAtAll waits for an empty port list.
        const auto restore = qScopeGuard([&] {
            controller->setSerialPort(nullptr);
            m_app->devices()->unplug(board);
        });
        // The two lines expected below describe this profile, so a different preselected one is
        // caught here by its name.
        QCOMPARE(controller->device()->name(), QStringLiteral("Arduino Uno"));
        QCOMPARE(ui()->profileLineLabel->text(),
                 QStringLiteral("ATmega328P · arduino · lädt mit 115200 Baud hoch\n"
                                "Die Baudrate darunter gilt nur für den geöffneten Anschluss."));
        // The message alone, with no words of ours about it, nor its tooltip's markup.
        ui()->uploadButton->click(); // refused: no port selected
        QCOMPARE(QAccessible::queryAccessibleInterface(window()->messageLabel())
                     ->text(QAccessible::Description),
                 QString());
        // The German wording of the placeholder is already pinned in textsAreGerman, so equality
        // is enough.
        QCOMPARE(ui()->receivedDataTextView->accessibleDescription(),
                 ui()->receivedDataTextView->placeholderText());
        // The profile stays on Arduino Uno while the board reports the ids of a Mega. Two profiles
        // fit them, so the hint has to name both, joined by "oder".
        controller->setSerialPort(m_app->listed("ttyACM7"));
        QCOMPARE(ui()->profileHintLabel->text(),
                 QStringLiteral("Diese Platine meldet USB 2341:0042; dazu passt "
                                "„Arduino Mega (ATmega1280)“ oder „Arduino Mega 2560“."));
    }

    void mnemonicsAreUnique()
    {
        const QStringList clashes = mnemonicClashes(mnemonicTextsOf(window()));
        QVERIFY2(clashes.isEmpty(), qPrintable(clashes.join(QStringLiteral("; "))));
        // Each menu is checked by itself because its letters compete only while it is open:
        // "&Beenden" in the File menu may share its B with "&Baudrate:" on the window.
        for (const QMenu *menu : {ui()->fileMenu, ui()->portMenu, ui()->helpMenu}) {
            const QStringList inMenu = mnemonicClashes(itemTextsOf(menu));
            QVERIFY2(inMenu.isEmpty(), qPrintable(inMenu.join(QStringLiteral("; "))));
        }
    }

    void fileDialogIsGerman()
    {
        DerErerivController *controller = m_app->controller();
        // An upload without a selected port is refused before any dialog opens. value(0) gives
        // null on an empty list, which the next line reports.
        controller->setSerialPort(m_app->ports()->availablePorts().value(0));
        QVERIFY(controller->serialPort());
        const auto deselect = qScopeGuard([controller] { controller->setSerialPort(nullptr); });

        // The app's own chooser runs the dialog modally: look at it from inside, then cancel.
        QStringList buttons;
        QTimer poll;
        // Runs inside the dialog's own event loop. A tick that comes before the dialog is up finds
        // no QFileDialog and leaves the work to the next one, 10 ms later.
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            poll.stop();
            // The button box exists only in the dialog that Qt draws itself. Without one the list
            // stays empty and the comparison at the end fails.
            if (const auto *box = dialog->findChild<QDialogButtonBox *>())
                for (const QAbstractButton *button : box->buttons())
                    buttons << button->text();
            // Ends the modal loop, without which trigger() below would not come back; as a
            // cancelled choice it starts no upload.
            dialog->reject();
        });
        // Has to be started before the trigger, which blocks until the dialog has closed.
        poll.start(10);
        ui()->actionUploadHexFile->trigger();
        // The order of the buttons depends on the platform's style. Sorted, "&Öffnen" comes before
        // "Abbrechen", because the ampersand has a lower code than A.
        buttons.sort();
        QCOMPARE(buttons, (QStringList{QStringLiteral("&Öffnen"), QStringLiteral("Abbrechen")}));
    }

    void aboutBoxIsGerman()
    {
        ui()->actionAbout->trigger();
        // The box does not block, so it can be looked up as soon as trigger() returns. The
        // QPointer turns null when the box is deleted.
        QPointer<QMessageBox> box = window()->findChild<QMessageBox *>();
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Über Dereriv"));
        QVERIFY2(box->text().contains(QStringLiteral("Lizenz: GPL-3.0-or-later")),
                 qPrintable(box->text()));
        QAbstractButton *close = box->button(QMessageBox::Close);
        QVERIFY(close);
        QCOMPARE(close->text().remove(QLatin1Char('&')), QStringLiteral("Schließen"));
        close->click();
        // The box must be gone before the next test, whose findChild() could otherwise pick up
        // this one.
        QTRY_VERIFY(!box);
    }

    void boardListBoxIsGerman()
    {
        auto *action = window()->findChild<QAction *>(QStringLiteral("actionBoardList"));
        QVERIFY(action);
        action->trigger();
        QPointer<QMessageBox> box = window()->findChild<QMessageBox *>();
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Platinenliste"));
        const QString text = box->text();
        // Compared in parts, so the text between them is left open; a failure prints the missing
        // part and the whole text.
        for (const QString &part :
             {QStringLiteral("Die Platinen, die Dereriv anbietet, stammen aus der Platinenliste "),
              QStringLiteral("Um eine Platine hinzuzufügen, bearbeiten Sie diese Datei"),
              QStringLiteral("das Systemprotokoll nennt den Grund (journalctl -t dereriv)")})
            QVERIFY2(text.contains(part), qPrintable(part + QStringLiteral(" not in: ") + text));
        box->button(QMessageBox::Close)->click();
        QTRY_VERIFY(!box);
    }

    // Last: it unplugs the one port.
    void noPortAtAll()
    {
        // There is no way back from this: umockdev cannot make a node of the same name twice.
        m_app->devices()->unplug(m_app->syspath(0));
        QTRY_COMPARE(ui()->portComboBox->count(), 0);
        QCOMPARE(ui()->portComboBox->placeholderText(), QStringLiteral("Kein serieller Anschluss gefunden"));
        QCOMPARE(ui()->portComboBox->accessibleDescription(),
                 QStringLiteral("Kein serieller Anschluss gefunden"));
        ui()->uploadButton->click();
        QCOMPARE(window()->messageLabel()->text(),
                 QStringLiteral("Kein serieller Anschluss gefunden: Schließen Sie Ihre Platine an."));
    }
};

// Creates the QApplication before the test object, so the window held in m_app is destroyed while
// the application still exists.
QTEST_MAIN(TestWindowGerman)
#include "tst_windowgerman.moc"

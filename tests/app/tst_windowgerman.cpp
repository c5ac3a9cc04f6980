// The window under a German locale, with the string tables as the app loads them: our
// texts and the dialogs that Qt draws (the file dialog, the About box's buttons).
#include "mnemonics.h"
#include "mockdevices.h"

#include "apppaths.h"
#include "appshell.h"
#include "dererivcontroller.h"
#include "mainwindow.h"
#include "serialportmanager.h"
#include "translations.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <memory>

class TestWindowGerman : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MockDevices> m_devices;
    std::unique_ptr<SerialPortManager> m_ports;
    std::unique_ptr<AppShell> m_shell;

    MainWindow *window() const { return m_shell->window(); }
    Ui::MainWindow *ui() const { return m_shell->window()->ui(); }

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const AppPaths paths(QStringLiteral(DERERIV_BUILD_PREFIX));
        QVERIFY(installTranslations(paths));
        m_devices = std::make_unique<MockDevices>();
        m_devices->addUsbSerial(QStringLiteral("ttyACM0"), 0);
        m_ports = std::make_unique<SerialPortManager>();
        m_shell = std::make_unique<AppShell>(paths, m_ports.get());
        window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
    }

    void textsAreGerman_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QString>("expected");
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
        };
        for (const auto &[object, property, expected] : rows)
            QTest::addRow("%s %s", object, property)
                << QString::fromLatin1(object) << QByteArray(property) << expected;
    }

    void textsAreGerman()
    {
        QFETCH(QString, object);
        QFETCH(QByteArray, property);
        QFETCH(QString, expected);
        const QObject *found = window()->findChild<QObject *>(object);
        QVERIFY(found);
        QCOMPARE(found->property(property.constData()).toString(), expected);
    }

    void mnemonicsAreUnique()
    {
        const QStringList clashes = mnemonicClashes(mnemonicTextsOf(window()));
        QVERIFY2(clashes.isEmpty(), qPrintable(clashes.join(QStringLiteral("; "))));
        for (const QMenu *menu : {ui()->fileMenu, ui()->portMenu, ui()->helpMenu}) {
            const QStringList inMenu = mnemonicClashes(itemTextsOf(menu));
            QVERIFY2(inMenu.isEmpty(), qPrintable(inMenu.join(QStringLiteral("; "))));
        }
    }

    void fileDialogIsGerman()
    {
        DerErerivController *controller = m_shell->controller();
        controller->setSerialPort(m_ports->availablePorts().value(0));
        QVERIFY(controller->serialPort());
        const auto deselect = qScopeGuard([controller] { controller->setSerialPort(nullptr); });

        // The app's own chooser runs the dialog modally: look at it from inside, then cancel.
        QStringList buttons;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            poll.stop();
            if (const auto *box = dialog->findChild<QDialogButtonBox *>())
                for (const QAbstractButton *button : box->buttons())
                    buttons << button->text();
            dialog->reject();
        });
        poll.start(10);
        ui()->actionUploadHexFile->trigger();
        buttons.sort();
        QCOMPARE(buttons, (QStringList{QStringLiteral("&Öffnen"), QStringLiteral("Abbrechen")}));
    }

    void aboutBoxIsGerman()
    {
        ui()->actionAbout->trigger();
        QPointer<QMessageBox> box = window()->findChild<QMessageBox *>();
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Über Dereriv"));
        QVERIFY2(box->text().contains(QStringLiteral("Lizenz: GPL-3.0-or-later")),
                 qPrintable(box->text()));
        QAbstractButton *close = box->button(QMessageBox::Close);
        QVERIFY(close);
        QCOMPARE(close->text().remove(QLatin1Char('&')), QStringLiteral("Schließen"));
        close->click();
        QTRY_VERIFY(!box);
    }
};

QTEST_MAIN(TestWindowGerman)
#include "tst_windowgerman.moc"

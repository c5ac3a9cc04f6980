// The console under a desktop whose fixed font is proportional: avrdude's tables and
// progress bars still line up, 80 columns of them. Runs with FONTCONFIG_FILE set to
// proportional-monospace.conf.
#include "consolechecks.h"
#include "windowfixture.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QScopeGuard>
#include <QTest>

#include <memory>

class TestConsoleFont : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WindowFixture> m_app;

    static bool drawnOfFixedPitch(const QFont &font)
    {
        const QFontMetricsF metrics(font);
        const qreal advance = metrics.horizontalAdvance(QLatin1Char('i'));
        for (const QChar c : QStringLiteral("W.m #|0"))
            if (!qFuzzyCompare(metrics.horizontalAdvance(c), advance))
                return false;
        return true;
    }

private slots:
    void initTestCase()
    {
        // The premise: the platform's fixed font is not of fixed pitch here.
        const QFont themes = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        QVERIFY2(!drawnOfFixedPitch(themes), qPrintable(QFontInfo(themes).family()));
        QVERIFY(!QFontInfo(themes).fixedPitch());
        m_app = std::make_unique<WindowFixture>(QStringList{"ttyACM0"});
        QVERIFY(m_app->show());
    }

    void consoleFontIsOfFixedPitch()
    {
        QPlainTextEdit *console = m_app->ui()->receivedDataTextView;
        DerErerivController *controller = m_app->controller();
        controller->setSerialPort(m_app->listed(QStringLiteral("ttyACM0")));
        controller->setFileChooser([](QWidget *) { return QString(); });
        const auto restore = qScopeGuard([controller] {
            controller->setFileChooser(nullptr);
            controller->setSerialPort(nullptr);
        });
        m_app->ui()->uploadButton->click(); // the console takes its font at the first press
        const QFontInfo shown(console->font());
        QVERIFY2(drawnOfFixedPitch(console->font()), qPrintable(shown.family()));
        QCOMPARE(shown.pointSize(), 10);

        // Fitted to that font once painted: 80 of its columns.
        QTRY_VERIFY2(consoleColumns(console) >= 80,
                     qPrintable(QString::number(consoleColumns(console))));
    }
};

QTEST_MAIN(TestConsoleFont)
#include "tst_consolefont.moc"

// The scan of a folder of links, on a folder of the test's own.
#include "folderlinks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// The test builds a temporary folder of symbolic links plus one ordinary file, runs folderLinks()
// on it and compares the sorted result with a fixed list of "name -> target" lines.
class TestFolderLinks : public QObject
{
    Q_OBJECT

private slots:
    void linksAndWhereTheyLead()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(QStringLiteral("by-id"));
        QVERIFY(QDir().mkpath(folder));
        // QFile::link() stores the target text as given and does not need it to exist, so the
        // links may dangle.
        const auto link = [&](const char *target, const char *name) {
            return QFile::link(QString::fromLatin1(target),
                               folder + QLatin1Char('/') + QLatin1String(name));
        };
        QVERIFY(link("../../ttyACM0", "relative"));
        QVERIFY(link("/dev/ttyUSB0", "absolute"));
        QVERIFY(link("./x/../ttyS1", "winding"));
        // This link and the plain file below must both be absent from the result.
        QVERIFY(link("nowhere", ".hidden"));
        QFile plain(folder + QStringLiteral("/plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));

        QList<FolderLink> links = folderLinks(folder);
        // Sorting by link path keeps the comparison independent of the order in which the scan
        // returns entries.
        std::sort(links.begin(), links.end(),
                  [](const FolderLink &a, const FolderLink &b) { return a.link < b.link; });
        QStringList found;
        for (const FolderLink &entry : std::as_const(links))
            found << entry.link.mid(folder.size() + 1) + QStringLiteral(" -> ") + entry.target;
        // Relative targets count from the links' folder: "../../ttyACM0" climbs out of by-id and
        // then out of the temporary directory, while "./x/../ttyS1" becomes by-id/ttyS1 although
        // no x exists.
        QCOMPARE(found, (QStringList{
                            QStringLiteral("absolute -> /dev/ttyUSB0"),
                            QStringLiteral("relative -> ") +
                                QDir::cleanPath(dir.path() + QStringLiteral("/../ttyACM0")),
                            QStringLiteral("winding -> ") + folder + QStringLiteral("/ttyS1"),
                        }));

        QVERIFY(folderLinks(dir.filePath(QStringLiteral("missing"))).isEmpty());
    }
};

QTEST_APPLESS_MAIN(TestFolderLinks)
#include "tst_folderlinks.moc"

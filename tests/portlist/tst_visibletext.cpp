/*
 * Feeds device-like strings to visibleText() and compares the result, UTF-16 unit by unit, with
 * what a reader should see. Both tests are table-driven: Qt Test runs the function with the _data
 * suffix first, then calls the test once for each row it added. The first table sets text that has
 * to pass unchanged against characters that have to turn into the placeholder, one for one. The
 * second covers the length limit, where the cut falls and what marks it.
 */
#include "visibletext.h"

#include <QTest>

// What a device or a catalogue says, as the window shows it: everything a reader could
// miss or be fooled by stands out as the placeholder, and everything else is left
// exactly as it was said.
class TestVisibleText : public QObject
{
    Q_OBJECT

private slots:
    void showsEveryCharacter_data()
    {
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("shown");
        // A QString rather than a bare character, so that "a" + p + "b" joins strings and p + p +
        // p gives three placeholders instead of a sum.
        const QString p{QChar(visibleTextPlaceholder)};

        // Ordinary text, in any script, passes unchanged.
        QTest::newRow("ASCII") << QStringLiteral("Arduino Uno (COM3) #1 <b>&amp;</b>")
                               << QStringLiteral("Arduino Uno (COM3) #1 <b>&amp;</b>");
        QTest::newRow("Latin accents")
            << QStringLiteral("Café Ünö ñ ß") << QStringLiteral("Café Ünö ñ ß");
        // Stays two code units: composing it into a single é would fail here, since the comparison
        // does not normalize.
        QTest::newRow("combining mark") << QStringLiteral("e\u0301") << QStringLiteral("e\u0301");
        QTest::newRow("Cyrillic Greek")
            << QStringLiteral("Плата Ελλάδα") << QStringLiteral("Плата Ελλάδα");
        QTest::newRow("Arabic Hebrew") << QStringLiteral("لوحة לוח") << QStringLiteral("لوحة לוח");
        // The vowel sign and virama in the Devanagari word and the mark in the Thai one are
        // combining marks, which pass because a letter carries them.
        QTest::newRow("Devanagari Thai")
            << QStringLiteral("बोर्ड บอร์ด") << QStringLiteral("बोर्ड บอร์ด");
        QTest::newRow("CJK Hangul kana")
            << QStringLiteral("开发板 보드 ボード") << QStringLiteral("开发板 보드 ボード");
        QTest::newRow("emoji beyond the BMP")
            << QStringLiteral("🔥 board 😀") << QStringLiteral("🔥 board 😀");
        QTest::newRow("blank braille cell, a real character")
            << QStringLiteral("a\u2800b") << QStringLiteral("a\u2800b");
        // The second mark follows another mark, not the letter itself, and still counts as
        // carried.
        QTest::newRow("combining marks stacked on a letter")
            << QStringLiteral("e\u0301\u0323") << QStringLiteral("e\u0301\u0323");
        // A space is enough to carry a mark, unlike a placeholder, as a later row shows.
        QTest::newRow("a mark on a space")
            << QStringLiteral(" \u0301") << QStringLiteral(" \u0301");
        QTest::newRow("no-break and ideographic spaces")
            << QStringLiteral("a\u00A0b\u3000c") << QStringLiteral("a\u00A0b\u3000c");
        QTest::newRow("CJK extension B")
            << QStringLiteral("\U00020000") << QStringLiteral("\U00020000");

        // C0, DEL and C1 controls.
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b")
                             << "a" + p + "b";
        QTest::newRow("tab") << QStringLiteral("a\tb") << "a" + p + "b";
        QTest::newRow("line feed") << QStringLiteral("a\nb") << "a" + p + "b";
        QTest::newRow("carriage return") << QStringLiteral("a\rb") << "a" + p + "b";
        // Only the escape character is replaced; the rest of the sequence is printable and stays
        // readable.
        QTest::newRow("escape") << QStringLiteral("\x1b[31mred") << p + "[31mred";
        QTest::newRow("unit separator") << QStringLiteral("a\x1f") << "a" + p;
        QTest::newRow("DEL") << QStringLiteral("a\x7f") << "a" + p;
        QTest::newRow("C1 NEL") << QStringLiteral("a\u0085b") << "a" + p + "b";
        QTest::newRow("C1 CSI") << QStringLiteral("\u009b31m") << p + "31m";
        QTest::newRow("line separator") << QStringLiteral("a\u2028b") << "a" + p + "b";
        QTest::newRow("paragraph separator") << QStringLiteral("a\u2029b") << "a" + p + "b";

        // Bidirectional controls.
        QTest::newRow("Arabic letter mark") << QStringLiteral("a\u061Cb") << "a" + p + "b";
        QTest::newRow("LRM RLM") << QStringLiteral("\u200Ea\u200F") << p + "a" + p;
        QTest::newRow("LRE RLE PDF") << QStringLiteral("\u202A\u202B\u202C") << p + p + p;
        QTest::newRow("LRO") << QStringLiteral("\u202Dx") << p + "x";
        QTest::newRow("RLO") << QStringLiteral("\u202Elive") << p + "live";
        QTest::newRow("isolates") << QStringLiteral("\u2066\u2067\u2068\u2069") << p + p + p + p;

        // Format characters, which draw nothing.
        QTest::newRow("zero-width space") << QStringLiteral("\u200BArduino") << p + "Arduino";
        QTest::newRow("serial with ZWSP") << QStringLiteral("12\u200B34") << "12" + p + "34";
        QTest::newRow("ZWNJ") << QStringLiteral("a\u200Cb") << "a" + p + "b";
        QTest::newRow("ZWJ") << QStringLiteral("a\u200Db") << "a" + p + "b";
        QTest::newRow("word joiner") << QStringLiteral("a\u2060b") << "a" + p + "b";
        QTest::newRow("invisible operators")
            << QStringLiteral("a\u2062b\u2064") << "a" + p + "b" + p;
        QTest::newRow("BOM") << QStringLiteral("\uFEFFUno") << p + "Uno";
        QTest::newRow("soft hyphen") << QStringLiteral("Ardu\u00ADino") << "Ardu" + p + "ino";
        QTest::newRow("Mongolian vowel separator") << QStringLiteral("a\u180Eb") << "a" + p + "b";
        QTest::newRow("interlinear annotation") << QStringLiteral("\uFFF9a\uFFFB") << p + "a" + p;
        // Each tag character is a surrogate pair but gives one placeholder: six UTF-16 units go in
        // and four come out.
        QTest::newRow("tag characters beyond the BMP")
            << QStringLiteral("a\U000E0001\U000E0041b") << "a" + p + p + "b";
        QTest::newRow("musical format beyond the BMP") << QStringLiteral("\U0001D173x") << p + "x";

        // The rest of Unicode's Default_Ignorable_Code_Point, which draw nothing either;
        // an emoji's presentation selector too, since a serial "1234\uFE0F" is not "1234".
        QTest::newRow("combining grapheme joiner") << QStringLiteral("a\u034Fb") << "a" + p + "b";
        QTest::newRow("emoji with a variation selector")
            << QStringLiteral("\u2764\uFE0F") << "\u2764" + p;
        QTest::newRow("variation selectors 1 and 16")
            << QStringLiteral("1\uFE00 2\uFE0F") << "1" + p + " 2" + p;
        QTest::newRow("supplementary variation selectors")
            << QStringLiteral("a\U000E0100b\U000E01EF") << "a" + p + "b" + p;
        QTest::newRow("Mongolian free variation selectors")
            << QStringLiteral("a\u180Bb\u180F") << "a" + p + "b" + p;
        QTest::newRow("Khmer inherent vowels")
            << QStringLiteral("\u1780\u17B4\u17B5") << "\u1780" + p + p;
        // Unassigned code points, which a check for the format category alone would miss.
        QTest::newRow("reserved default-ignorables")
            << QStringLiteral("a\u2065b\uFFF0c\U000E0FFF") << "a" + p + "b" + p + "c" + p;
        QTest::newRow("shorthand format controls beyond the BMP")
            << QStringLiteral("a\U0001BCA0") << "a" + p;
        QTest::newRow("object replacement character") << QStringLiteral("Uno\uFFFC") << "Uno" + p;

        // A combining mark with nothing to sit on, which could pass for part of our text.
        QTest::newRow("a mark first") << QStringLiteral("\u0301Uno") << p + "Uno";
        // The zero-width space is replaced first, and a placeholder carries no mark, so the accent
        // is replaced as well.
        QTest::newRow("a mark after a placeholder")
            << QStringLiteral("\u200B\u0301x") << p + p + "x";
        QTest::newRow("an enclosing mark first") << QStringLiteral("\u20DD") << p;

        // Hangul fillers: letters that draw nothing.
        QTest::newRow("choseong filler") << QStringLiteral("\u115FUno") << p + "Uno";
        QTest::newRow("jungseong filler") << QStringLiteral("\u1160Uno") << p + "Uno";
        QTest::newRow("Hangul filler") << QStringLiteral("\u3164Uno") << p + "Uno";
        QTest::newRow("halfwidth Hangul filler") << QStringLiteral("\uFFA0Uno") << p + "Uno";
    }
    void showsEveryCharacter()
    {
        QFETCH(QString, said);
        QFETCH(QString, shown);
        QCOMPARE(visibleText(said), shown);
    }

    // Two serials that differ only by a hidden character no longer look alike.
    void lookalikesDiffer() { QVERIFY(visibleText(u"1234") != visibleText(u"12\u200B34")); }

    void longTextIsCutWithoutSplittingAPair_data()
    {
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("shown");
        // Has to be longer than visibleTextLength, or the plain row would expect a cut in text
        // that fits.
        const QString a(300, QLatin1Char('a'));
        // The ellipsis counts towards the limit, so one letter fewer than visibleTextLength is
        // kept.
        QTest::newRow("plain") << a << QString(visibleTextLength - 1, QLatin1Char('a')) + u'…';
        // The emoji takes two UTF-16 units. With a limit of 10 they would be units 8 and 9, and
        // keeping nine units before the ellipsis would leave half the pair. The whole emoji goes
        // instead, and the result is 9 units long.
        const QString pairAtCut =
            QString(visibleTextLength - 2, QLatin1Char('a')) + QStringLiteral("😀") + a;
        QTest::newRow("pair at the cut")
            << pairAtCut << QString(visibleTextLength - 2, QLatin1Char('a')) + u'…';
    }
    void longTextIsCutWithoutSplittingAPair()
    {
        QFETCH(QString, said);
        QFETCH(QString, shown);
        const QString got = visibleText(said);
        QCOMPARE(got, shown);
        // At most, not exactly: the pair row comes out one unit under the limit.
        QVERIFY(got.size() <= visibleTextLength);
    }
};

QTEST_GUILESS_MAIN(TestVisibleText)
#include "tst_visibletext.moc"

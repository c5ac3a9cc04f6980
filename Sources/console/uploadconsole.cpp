#include "uploadconsole.h"

#include "visibletext.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <utility>

namespace {

// A NUL ends the text that AT-SPI hands a screen reader, other controls and the line and
// paragraph separators draw nothing or break the line (so that a file name avrdude
// repeats could forge its "verified" line), a bidirectional control turns the lines
// after it around, so that "evil" reads "live", and a default-ignorable hides itself.
// Each shows as U+FFFD instead; a tab is avrdude's own, and line ends are taken apart
// before this.
bool hiddenFromReaders(char32_t c)
{
    return c != u'\t' && hidesOrBreaksLines(c);
}

} // namespace

UploadConsole::UploadConsole(QPlainTextEdit *view, QObject *parent, qsizetype maximumCharacters)
    : QObject(parent), m_view(view), m_maximumCharacters(qMax<qsizetype>(maximumCharacters, 1024))
{
    // Nobody edits the console, and an undo record of every chunk would grow without end.
    if (m_view)
        m_view->document()->setUndoRedoEnabled(false);
}

namespace {

// Of fixed pitch as drawn: what the font database says of a family is not always so
// (fontconfig does not mark every monospace font as such), and the family a font name
// resolves to may be another than the one asked for.
bool drawsFixedPitch(const QFont &font)
{
    if (QFontInfo(font).fixedPitch())
        return true;
    const QFontMetricsF metrics(font);
    const qreal advance = metrics.horizontalAdvance(QLatin1Char('i'));
    for (const QChar c : QStringLiteral("W.m #|"))
        if (!qFuzzyCompare(metrics.horizontalAdvance(c), advance))
            return false;
    return true;
}

QFont chooseFont()
{
    // Looked up in the list of installed families, which the window's first text has
    // loaded already: asking for Monaco as a font, where it is missing, would cost as
    // much again as loading a font.
    const QStringList installed = QFontDatabase::families();
    if (installed.contains(QStringLiteral("Monaco"), Qt::CaseInsensitive)) {
        QFont monaco(QStringLiteral("Monaco"));
        monaco.setPointSize(UploadConsole::fontPointSize);
        return monaco;
    }
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSize(UploadConsole::fontPointSize);
    if (drawsFixedPitch(fixed))
        return fixed;
    // A platform theme may name no fixed font, or a proportional one: avrdude's tables
    // and progress bars only line up in one that is, so take a monospace family that is
    // installed, those most desktops ship first.
    static const char *const preferred[] = {"DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono",
                                            "Ubuntu Mono",      "Hack",           "Source Code Pro",
                                            "Nimbus Mono PS",   "FreeMono",       "Courier New"};
    QStringList candidates;
    for (const char *family : preferred)
        if (installed.contains(QLatin1String(family), Qt::CaseInsensitive))
            candidates << QLatin1String(family);
    for (const QString &family : installed)
        if (QFontDatabase::isFixedPitch(family) && !candidates.contains(family))
            candidates << family;
    for (const QString &family : candidates) {
        QFont font(family);
        font.setPointSize(UploadConsole::fontPointSize);
        font.setStyleHint(QFont::TypeWriter);
        if (QFontInfo(font).family().compare(family, Qt::CaseInsensitive) == 0 &&
            drawsFixedPitch(font))
            return font;
    }
    return fixed; // no fixed-pitch font is installed at all
}

} // namespace

QFont UploadConsole::font()
{
    // Chosen once: measuring fonts loads them, and the installed fonts do not change
    // while the window is open in any way that matters here. Kept as its family, since
    // a QFont may not outlive the application.
    static const auto [family, hint] = [] {
        const QFont chosen = chooseFont();
        return std::pair{chosen.family(), chosen.styleHint()};
    }();
    QFont font(family);
    font.setStyleHint(hint);
    font.setPointSize(UploadConsole::fontPointSize);
    return font;
}

void UploadConsole::append(const QString &text)
{
    if (!m_view || text.isEmpty())
        return;
    // Every paragraph of a QTextDocument costs several microseconds to insert, which
    // caps a console of one paragraph per line well below what avrdude can write. So
    // lines are grouped, a few to a paragraph, joined by line separators: they show
    // and copy as line breaks all the same, and only the paragraphs in view are laid out.
    // But each chunk lays out the last paragraph again, at a cost that grows with its
    // length, so a paragraph also ends once it is long, and a line without end is
    // broken into paragraphs (never inside a surrogate pair).
    QString grouped(text.size() + text.size() / maximumLineCharacters + 1, Qt::Uninitialized);
    QChar *out = grouped.data();
    const auto endParagraph = [&] {
        *out++ = QLatin1Char('\n');
        m_linesInLastParagraph = 0;
        m_charactersInLastParagraph = 0;
        m_charactersInLastLine = 0;
    };
    const QChar *const end = text.constEnd();
    for (const QChar *in = text.constBegin(); in != end; ++in) {
        if (*in == QLatin1Char('\r') || *in == QLatin1Char('\n')) {
            if (*in == QLatin1Char('\r') && in + 1 != end && in[1] == QLatin1Char('\n'))
                ++in;
            if (++m_linesInLastParagraph >= linesPerParagraph ||
                m_charactersInLastParagraph >= charactersPerParagraph) {
                endParagraph();
                continue;
            }
            *out++ = QChar::LineSeparator;
            m_charactersInLastLine = 0;
        } else {
            if (m_charactersInLastLine >= maximumLineCharacters && !in->isLowSurrogate())
                endParagraph();
            const bool pair = in->isHighSurrogate() && in + 1 != end && in[1].isLowSurrogate();
            if (!hiddenFromReaders(pair ? QChar::surrogateToUcs4(*in, in[1]) : in->unicode())) {
                *out++ = *in;
            } else {
                *out++ = QChar(QChar::ReplacementCharacter);
                in += pair ? 1 : 0; // one placeholder for the pair
            }
            ++m_charactersInLastLine;
        }
        ++m_charactersInLastParagraph;
    }
    grouped.truncate(out - grouped.constData());
    if (m_view->document()->characterCount() + grouped.size() > m_maximumCharacters)
        dropOldest(grouped.size());
    QTextCursor cursor(m_view->document());
    cursor.movePosition(QTextCursor::End);
    // One edit block: the layout and the view hear of the chunk once, not once per line.
    cursor.beginEditBlock();
    cursor.insertText(grouped);
    cursor.endEditBlock();
    scrollToEnd();
}

QString UploadConsole::droppedNotice() const
{
    return tr("Older output was dropped: the console keeps the last %L1 characters.")
        .arg(m_maximumCharacters);
}

void UploadConsole::dropOldest(qsizetype incoming)
{
    QTextDocument *document = m_view->document();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    if (!m_dropped) {
        m_dropped = true;
        cursor.insertText(droppedNotice());
        cursor.insertBlock();
    }
    // Down to seven eighths of the bound, so that this happens once per eighth appended,
    // not at every chunk. With undo off, the document compacts its store of removed text
    // by itself. The cut moves on to the next line's start, so the oldest line shown is
    // whole; paragraphs are short, so that is never far.
    const qsizetype keep =
        qMax<qsizetype>(0, m_maximumCharacters - m_maximumCharacters / 8 - incoming);
    const int start = document->firstBlock().next().position();
    int cut = int(qMax<qsizetype>(start, document->characterCount() - keep));
    const QTextBlock block = document->findBlock(cut);
    if (cut > block.position()) {
        const int lineEnd = int(block.text().indexOf(QChar::LineSeparator, cut - block.position()));
        cut = block.position() + (lineEnd >= 0 ? lineEnd + 1 : block.length());
    }
    cursor.setPosition(start);
    cursor.setPosition(qMin(cut, document->characterCount() - 1), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.endEditBlock();
}

void UploadConsole::scrollToEnd()
{
    QScrollBar *bar = m_view->verticalScrollBar();
    bar->setValue(bar->maximum());
}

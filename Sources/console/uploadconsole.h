#pragma once

#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>

// Shows text at the end of the upload console, at a cost that does not grow with the
// console: a cursor at the end, the view's own font, the scroll bar brought down. It
// holds at most maximumCharacters: past that the oldest text goes, a slice at a time
// from a line's start, and one line of ours at the top says so, once; a console that
// kept everything would grow until the application died of it. Main thread only; the
// view is not owned.
class UploadConsole : public QObject
{
    Q_OBJECT
public:
    // Four million characters, held as UTF-16 in 8 MB: some 60,000 lines of avrdude's,
    // where a verbose upload writes a few thousand. Dropping old text makes the document
    // compact what it keeps, a copy of it all, so the bound also sets how long the window
    // pauses for that: a few milliseconds here; twice the bound costs three times as long.
    static constexpr qsizetype defaultMaximumCharacters = 4'000'000;
    // As long as a paragraph of grouped lines gets: the last paragraph is laid out again
    // with every chunk, and output without line breaks in paragraphs four times as long
    // came in at half the speed of lines.
    static constexpr int maximumLineCharacters = 2048;

    explicit UploadConsole(QPlainTextEdit *view, QObject *parent = nullptr,
                           qsizetype maximumCharacters = defaultMaximumCharacters);

    QPlainTextEdit *view() const { return m_view; }

    // The console's font: Monaco at 10 points where it is installed, else the system's
    // fixed-pitch font at that size, or, where that one is not drawn of fixed pitch, an
    // installed monospace family that is. The first call loads fonts: not before the
    // window's first paint.
    static QFont font();
    // Its size, known without choosing the font.
    static constexpr int fontPointSize = 10;

    // The text at the end, nothing between two appends. CR LF and a lone CR are one line
    // break each; a line longer than maximumLineCharacters goes on on a line of its own.
    // A C0 control other than tab and the line breaks, and a bidirectional embedding,
    // override or isolate (U+202A–U+202E, U+2066–U+2069), shows as U+FFFD, so every
    // reader reaches all of the text in the order it was written. A view gone: nothing.
    void append(const QString &text);

    // Our line at the top once older output has been dropped.
    QString droppedNotice() const;

private:
    void dropOldest(qsizetype incoming);
    void scrollToEnd();

    static constexpr int linesPerParagraph = 16;
    static constexpr int charactersPerParagraph = 2048;

    QPointer<QPlainTextEdit> m_view;
    qsizetype m_maximumCharacters = defaultMaximumCharacters;
    int m_linesInLastParagraph = 0;
    int m_charactersInLastParagraph = 0;
    int m_charactersInLastLine = 0;
    bool m_dropped = false;
};

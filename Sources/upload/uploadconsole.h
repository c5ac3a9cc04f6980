#pragma once

#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>

// Shows text at the end of the upload console, a QPlainTextEdit. Appending costs the
// same however long the console has grown: the text goes in through a cursor at the
// end (old text is not laid out again), the font is the view's own and is not set per
// chunk, and the end is brought into view through the scroll bar. The console is never
// cleared or trimmed. Its text is what was appended, with line breaks made uniform (see
// append()). Main thread only.
class UploadConsole : public QObject
{
    Q_OBJECT
public:
    explicit UploadConsole(QPlainTextEdit *view, QObject *parent = nullptr);

    QPlainTextEdit *view() const { return m_view; }

    // The text at the end, nothing between two appends. A CR LF pair, like a lone CR, is
    // one line break; line breaks are stored as U+2028 within paragraphs of a few lines
    // (toPlainText() shows them as line feeds all the same).
    void append(const QString &text);

private:
    void scrollToEnd();

    static constexpr int linesPerParagraph = 16;

    QPointer<QPlainTextEdit> m_view;
    int m_linesInLastParagraph = 0;
};

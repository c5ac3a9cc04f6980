#include "uploadconsole.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

UploadConsole::UploadConsole(QPlainTextEdit *view, QObject *parent)
    : QObject(parent), m_view(view)
{
    // Nobody edits the console, and an undo record of every chunk would grow without end.
    if (m_view)
        m_view->document()->setUndoRedoEnabled(false);
}

void UploadConsole::append(const QString &text)
{
    if (!m_view || text.isEmpty())
        return;
    // Every paragraph of a QTextDocument costs several microseconds to insert, which
    // caps a console of one paragraph per line well below what avrdude can write. So
    // lines are grouped, a few to a paragraph, joined by line separators: they show
    // and copy as line breaks all the same, and only the paragraphs in view are laid out.
    QString grouped = text;
    grouped.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    grouped.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    for (QChar &ch : grouped) {
        if (ch != QLatin1Char('\n'))
            continue;
        if (++m_linesInLastParagraph < linesPerParagraph)
            ch = QChar::LineSeparator;
        else
            m_linesInLastParagraph = 0;
    }
    QTextCursor cursor(m_view->document());
    cursor.movePosition(QTextCursor::End);
    // One edit block: the layout and the view hear of the chunk once, not once per line.
    cursor.beginEditBlock();
    cursor.insertText(grouped);
    cursor.endEditBlock();
    scrollToEnd();
}

void UploadConsole::scrollToEnd()
{
    QScrollBar *bar = m_view->verticalScrollBar();
    bar->setValue(bar->maximum());
}

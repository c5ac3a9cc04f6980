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
    QTextCursor cursor(m_view->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    scrollToEnd();
}

void UploadConsole::appendLine(const QString &line)
{
    if (!m_view)
        return;
    QTextDocument *document = m_view->document();
    const bool atLineStart = document->lastBlock().length() <= 1;
    append((atLineStart ? QString() : QStringLiteral("\n")) + line + QLatin1Char('\n'));
}

void UploadConsole::scrollToEnd()
{
    QScrollBar *bar = m_view->verticalScrollBar();
    bar->setValue(bar->maximum());
}

#pragma once

// What the upload console shows, measured as a reader sees it: how many columns of its
// font fit on a line, and where its lines break.

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStringList>
#include <QStyle>
#include <QTextBlock>
#include <QTextLayout>
#include <QtMath>

// Columns of the console's font on one line, also once a vertical scroll bar shows.
inline int consoleColumns(const QPlainTextEdit *console)
{
    const QFontMetrics metrics(console->font());
    const int room = console->viewport()->width() -
                     2 * qCeil(console->document()->documentMargin()) -
                     (console->verticalScrollBar()->isVisible()
                          ? 0
                          : console->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    return room / metrics.horizontalAdvance(QLatin1Char('0'));
}

// The console's text as it is drawn: a string a line, a list a paragraph.
inline QList<QStringList> consoleLines(QPlainTextEdit *console)
{
    QList<QStringList> paragraphs;
    for (QTextBlock block = console->document()->firstBlock(); block.isValid();
         block = block.next()) {
        QStringList lines;
        const QTextLayout *layout = block.layout();
        for (int i = 0; layout && i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            lines << block.text().mid(line.textStart(), line.textLength());
        }
        paragraphs << lines;
    }
    return paragraphs;
}

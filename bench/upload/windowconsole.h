/*
 * Provides a text view that its constructor configures and shows, so that appended text goes
 * through wrapping and layout at a fixed size and font, as in a visible window.
 */
#pragma once

#include <QFont>
#include <QFontDatabase>
#include <QPlainTextEdit>

// A shown QPlainTextEdit laid out like the window's upload console.
class WindowConsole : public QPlainTextEdit
{
public:
    WindowConsole()
    {
        setReadOnly(true);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAnywhere);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPointSize(10);
        setFont(font);
        resize(900, 600);
        show();
    }
};

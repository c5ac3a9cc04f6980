#pragma once

#include <QString>
#include <QStringView>

// The longest text that visibleText() gives, in UTF-16 units, its ellipsis included.
inline constexpr qsizetype visibleTextLength = 256;
// What stands in for a character that may not be shown as it is. U+FFFD, the sign the
// UTF-8 decoder already puts where bytes are no text, is drawn by every font.
inline constexpr char16_t visibleTextPlaceholder = u'\uFFFD';

// Text that someone outside chose (a USB device's product, maker and serial strings, a
// catalogue's names), made fit to stand among our own lines. Every control character
// (C0 with NUL and newlines, DEL, C1), the line and paragraph separators U+2028 and
// U+2029, and every bidirectional control (U+061C, U+200E, U+200F, U+202A–U+202E,
// U+2066–U+2069) becomes the placeholder, so that it can neither end or forge a line,
// cut a C string short, nor turn the lines that follow around. Beyond visibleTextLength
// it is cut and ends in "…"; a surrogate pair is never split. Markup is left as it is:
// what meets a reader of rich text (a tooltip) must still be escaped there.
QString visibleText(QStringView text);

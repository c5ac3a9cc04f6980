#pragma once

#include <QString>
#include <QStringView>

// The longest text that visibleText() gives, in UTF-16 units, its ellipsis included.
inline constexpr qsizetype visibleTextLength = 256;
// What stands in for a character that may not be shown as it is. U+FFFD, the sign the
// UTF-8 decoder already puts where bytes are no text, is drawn by every font.
inline constexpr char16_t visibleTextPlaceholder = u'\uFFFD';

// Whether a character may not be shown as it is because it ends or forges a line, or
// draws nothing: every control character (C0 with NUL and newlines, DEL, C1 with NEL),
// the line and paragraph separators U+2028 and U+2029, every format character (zero-width
// spaces and joiners, the word joiner, the BOM, the soft hyphen, the bidirectional marks,
// embeddings and isolates, tags), every other Default_Ignorable_Code_Point (the
// combining grapheme joiner, the variation selectors, the Khmer inherent vowels, the
// Hangul fillers) and the object replacement character U+FFFC. The one table for text
// from outside, wherever it is shown.
bool hidesOrBreaksLines(char32_t c);

// Text that someone outside chose (a USB device's product, maker and serial strings, a
// catalogue's names), made fit to stand among our own lines. Each character that
// hidesOrBreaksLines(), and a combining mark with no character before it to sit on,
// becomes the placeholder, so that it can neither end or forge a line, cut a C string
// short, turn the lines that follow around, nor hide a character: two texts that look
// alike are alike. A character beyond the BMP that is one of these becomes one
// placeholder. Beyond visibleTextLength it is cut and ends in "…"; a surrogate pair is
// never split. Markup is left as it is: what meets a reader of rich text (a tooltip)
// must still be escaped there.
QString visibleText(QStringView text);

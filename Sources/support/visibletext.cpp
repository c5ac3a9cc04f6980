/*
 * Cuts the text to its bound, then swaps unwanted UTF-16 units one for one, so the replacing never
 * changes the length.
 */
#include "visibletext.h"

namespace {

bool mayNotBeShown(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString visibleText(QStringView text)
{
    // Cut first: a device may say 100,000 characters, of which 256 are looked at.
    const bool cut = text.size() > visibleTextLength;
    if (cut) {
        // One unit is left for the ellipsis: 300 units become 255 and "…", or 254 if the 255th is
        // a high surrogate.
        qsizetype kept = visibleTextLength - 1;
        if (text.at(kept - 1).isHighSurrogate())
            --kept;
        text = text.left(kept);
    }
    QString shown = text.toString();
    for (QChar &c : shown)
        if (mayNotBeShown(c.unicode()))
            c = QChar(visibleTextPlaceholder);
    if (cut)
        shown += QChar(0x2026);
    return shown;
}

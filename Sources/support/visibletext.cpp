#include "visibletext.h"

namespace {

// Unicode's Default_Ignorable_Code_Point (DerivedCoreProperties.txt, Unicode 15): what a
// renderer draws nothing for when it has no glyph. Most of them are format characters;
// these are the rest (the grapheme joiner, the Khmer inherent vowels, the variation
// selectors, the Hangul fillers) and the ranges kept for more of them.
bool isDefaultIgnorable(char32_t c)
{
    return c == 0x00ad || c == 0x034f || c == 0x061c || c == 0x115f || c == 0x1160 || c == 0x17b4 ||
           c == 0x17b5 || (c >= 0x180b && c <= 0x180f) || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0x3164 ||
           (c >= 0xfe00 && c <= 0xfe0f) || c == 0xfeff || c == 0xffa0 ||
           (c >= 0xfff0 && c <= 0xfff8) || (c >= 0x1bca0 && c <= 0x1bca3) ||
           (c >= 0x1d173 && c <= 0x1d17a) || (c >= 0xe0000 && c <= 0xe0fff);
}

bool isMark(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
           category == QChar::Mark_Enclosing;
}

} // namespace

bool hidesOrBreaksLines(char32_t c)
{
    // Controls (C0, DEL, C1 with NEL) and the line and paragraph separators end or forge
    // a line; format characters (zero-width spaces and joiners, the BOM, the bidirectional
    // marks, embeddings and isolates, tags) and the other default-ignorables draw
    // nothing; the object replacement character stands for something that is not there.
    if (c >= 0x20 && c < 0x7f)
        return false; // most of what avrdude writes, at once
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0xfffc ||
           QChar::category(c) == QChar::Other_Format || isDefaultIgnorable(c);
}

QString visibleText(QStringView text)
{
    // Cut first: a device may say 100,000 characters, of which 256 are looked at.
    const bool cut = text.size() > visibleTextLength;
    if (cut) {
        qsizetype kept = visibleTextLength - 1;
        if (text.at(kept - 1).isHighSurrogate())
            --kept;
        text = text.left(kept);
    }
    QString shown;
    shown.reserve(text.size() + (cut ? 1 : 0));
    // A mark needs a character before it to sit on: first, or after a placeholder, it
    // would stand alone or change what the placeholder looks like.
    bool base = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool pair =
            c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const char32_t code = pair ? QChar::surrogateToUcs4(c, text.at(i + 1)) : c.unicode();
        const qsizetype units = pair ? 2 : 1;
        if (hidesOrBreaksLines(code) || (!base && isMark(code))) {
            shown += QChar(visibleTextPlaceholder);
            base = false;
        } else {
            shown += text.mid(i, units);
            base = true;
        }
        i += units - 1;
    }
    if (cut)
        shown += QChar(0x2026);
    return shown;
}

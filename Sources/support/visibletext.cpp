#include "visibletext.h"

namespace {

bool mayNotBeShown(char32_t c)
{
    // Format characters (Cf) draw nothing: zero-width spaces and joiners, the word
    // joiner, the BOM, the soft hyphen, the bidirectional marks and embeddings, tags.
    // The Hangul fillers are letters that draw nothing either.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x115f ||
           c == 0x1160 || c == 0x3164 || c == 0xffa0 || QChar::category(c) == QChar::Other_Format;
}

} // namespace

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
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, text.at(i + 1));
            ++i;
            if (mayNotBeShown(code)) {
                shown += QChar(visibleTextPlaceholder);
            } else {
                shown += c;
                shown += text.at(i);
            }
            continue;
        }
        shown += mayNotBeShown(c.unicode()) ? QChar(visibleTextPlaceholder) : c;
    }
    if (cut)
        shown += QChar(0x2026);
    return shown;
}

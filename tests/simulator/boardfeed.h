#pragma once

#include "simulatedboard.h"

#include <QByteArray>

#include <initializer_list>

// Feeds a simulated board as the line delivers: in pieces of `split` bytes, which the
// replies must not depend on.
inline QByteArray feed(SimulatedBoard &board, const QByteArray &bytes, int split)
{
    QByteArray reply;
    for (qsizetype i = 0; i < bytes.size(); i += split) {
        const QByteArray piece = bytes.mid(i, split);
        const std::vector<std::uint8_t> out = board.feed(
            reinterpret_cast<const std::uint8_t *>(piece.constData()), std::size_t(piece.size()));
        reply.append(reinterpret_cast<const char *>(out.data()), qsizetype(out.size()));
    }
    return reply;
}

inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int value : values)
        result.append(char(value));
    return result;
}

inline QByteArray page(int length, char fill)
{
    return QByteArray(length, fill);
}

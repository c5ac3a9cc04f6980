#pragma once

#include <QtGlobal>

// When the stream reads its next chunk. Each chunk shown costs the main thread a layout
// of the console's last paragraph, and avrdude writes its progress marks a byte at a
// time, hundreds a second against a fast board: a trickle is shown at most every
// minimumIntervalMs (a screen frame is 16 ms), what comes in between with the next chunk.
// A flood, a backlog of at least tricklingBelowBytes, is never held, nor is the first
// chunk or what the child left behind at its exit (the caller never asks then).
struct ChunkPacing
{
    static constexpr int minimumIntervalMs = 8;
    static constexpr qint64 tricklingBelowBytes = 4096;

    // How long to wait before reading, in ms; 0 reads now. msSinceLastChunk is negative
    // before the first chunk.
    static constexpr qint64 waitMs(qint64 bytesWaiting, qint64 msSinceLastChunk)
    {
        if (msSinceLastChunk < 0 || bytesWaiting >= tricklingBelowBytes)
            return 0;
        return qMax<qint64>(0, minimumIntervalMs - msSinceLastChunk);
    }
};

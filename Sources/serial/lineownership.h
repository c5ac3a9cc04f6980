#pragma once

#include "seriallinesettings.h"

#include <optional>
#include <termios.h>

// Whose settings a port's line holds: the port's own while it reads, another program's
// (an upload's avrdude) while it is suspended, and what goes back on it at close. A
// plain value that only decides which termios to put on or back; the port does the I/O,
// so a test drives every order of calls without a device. Called on the port's thread.
//
// A port opened during an upload puts back at close the line from before the upload if
// it was open when the upload began, else the line it found: a closed port's node is
// never opened just to look, as any open can pulse DTR and reset the board.
class LineOwnership
{
public:
    // The port has opened on a line holding `found`. Returns the port's own line to put
    // on now; none while another program has the line (it comes at the last onResume()).
    std::optional<termios> onOpen(const termios &found, const SerialLineSettings &settings);
    // Another program takes the line until the matching onResume(); calls nest.
    void onSuspend();
    // Returns the port's own line to put back on when this is the last resume of an open
    // port; none otherwise, also for a resume without a suspension.
    std::optional<termios> onResume();
    // A new rate for the port's own line. Returns the line to put on now when it is ours;
    // while suspended it waits for the last onResume(); closed, nothing is kept.
    std::optional<termios> onSpeed(int baud);
    // What close puts back; none while closed or while another program has the line.
    std::optional<termios> toRestore() const;
    // The port has closed; suspensions stay counted.
    void onClose();

    bool isOpen() const { return m_found.has_value(); }
    bool isSuspended() const { return m_suspensions > 0; }

private:
    std::optional<termios> m_found; // open: what close puts back
    std::optional<termios> m_own;   // open: the port's line
    // What the port found before the first suspension, if it was open then: a port
    // closed and opened again during the upload would otherwise find avrdude's line.
    std::optional<termios> m_beforeSuspension;
    int m_suspensions = 0;
};

#pragma once

#include "displayloss.h"

class DerErerivController;

// A lost display lets the controller's uploads finish: each running avrdude goes on to
// its own end, its output into the log, its board still locked; then one line per port
// tells how it ended, and Qt ends the process with its status 1. Made once the shell
// exists, ended before it.
class UploadsOutliveDisplay
{
public:
    explicit UploadsOutliveDisplay(DerErerivController *controller);

private:
    DisplayLoss m_loss;
};

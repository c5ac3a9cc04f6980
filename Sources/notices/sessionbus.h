#pragma once

// Whether a D-Bus session bus is there to be used: its address is given
// (DBUS_SESSION_BUS_ADDRESS), or the user's bus listens at $XDG_RUNTIME_DIR/bus. Where
// neither is, libdbus would launch a bus of its own (through dbus-launch, on an X
// display), which outlives the application and every later one finds.
bool sessionBusIsThere();

// Where there is no session bus, makes sure that nothing in this process (Qt's
// accessibility bridge and menu bar ask for the bus too) launches one: the address is
// set to one that connects nowhere. Called before the application object is made.
// True when there was none; sayNoSessionBus() then tells the log, once the application
// is known to start at all.
bool keepSessionBusFromBeingLaunched();
void sayNoSessionBus();

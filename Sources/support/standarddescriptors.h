#pragma once

// A process started with standard input, output or error closed would hand those
// numbers to the first files it opens (a port, a pipe, the udev monitor), and then write
// diagnostics into them or pass them to avrdude as its standard input. Call first thing
// in main(): any of the three that is closed is opened on /dev/null.
void ensureStandardDescriptors();

// The service process: one autorelease pool, a SIGINT handler, the
// controller, and the main run loop until SIGINT stops it.
#pragma once

// Stops the main run loop. SIGINT may be delivered to any thread of the
// process (the listener thread too), so it stops the loop recorded at start
// rather than the loop of whichever thread it interrupts.
void SignalHandler(int signalNumber);

// The whole of main; always 0.
int ServiceMain(int argc, char **argv);

// The service process: one autorelease pool, the stop handling of SIGINT and
// SIGTERM, the controller, and the main run loop until a stop.
#pragma once

class ServiceClock;

// What SIGINT and SIGTERM do: a stop request (ServiceStop). They may be
// delivered to any thread of the process (a listener thread too), so it
// stops the main run loop recorded at start rather than the loop of
// whichever thread it interrupts.
void SignalHandler(int signalNumber);

// The whole of main: 0 after a stop or the version, 1 when the service could
// not be made or could not start monitoring. The service's pauses go
// through `clock` (a test build's), or through a ServiceClock of its own.
int ServiceMain(int argc, char **argv, ServiceClock *clock = nullptr);

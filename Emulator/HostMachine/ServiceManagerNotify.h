// Tells systemd (a Type=notify unit) that the machine is ready: one datagram
// to the socket NOTIFY_SOCKET names. Nothing happens outside such a unit.
#pragma once

namespace CantorHostMachine {

// True when the message went out; false without NOTIFY_SOCKET or on failure.
bool NotifyServiceManager(const char *state);

}  // namespace CantorHostMachine

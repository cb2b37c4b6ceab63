// Tells systemd how the service is doing (Type=notify): one datagram such as
// "READY=1" to the socket that NOTIFY_SOCKET names; nothing without it.
#pragma once

void NotifyServiceManager(const char *state);

// The table behind the Process Manager and the application-launched event.
// The system's table reads /proc and talks to the window manager; tests put
// their own in place.
#pragma once
#include <Carbon/Processes.h>

#include <string>
#include <vector>

namespace Platform::Carbon {

struct ProcessRecord {
    ProcessSerialNumber psn{};
    std::string bundleLocation;  // empty: none can be given (fnfErr)
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // The session's processes in increasing serial number order.
    virtual std::vector<ProcessRecord> Processes() = 0;
    virtual OSErr BringToFront(const ProcessSerialNumber &psn) = 0;
    // A descriptor that turns readable when processes may have been
    // launched (-1: none), and how long the event loop waits for it before
    // it looks at the table again (-1: for ever).
    virtual int LaunchWatchDescriptor() { return -1; }
    virtual void LaunchWatchDrain() {}
    virtual int LaunchRescanMilliseconds() { return 500; }
};

// Puts a table in place (null: the system's again). The caller keeps it
// alive while it is in place.
void SetProcessTable(ProcessTable *table);
ProcessTable &CurrentProcessTable();

}  // namespace Platform::Carbon

// What the USB device monitor tells its observer.
#pragma once

class VeltoShDrCantorUsbDeviceEntry;

class PDeviceObserver {
public:
    // An attached device of the maker; the monitor releases the entry right
    // after the call, so an observer that keeps it retains it.
    virtual void DeviceAdded(VeltoShDrCantorUsbDeviceEntry *entry) = 0;
    // The monitor has disarmed itself because its notification ended (the
    // device registry went away); nothing more is reported until it is
    // started again.
    virtual void DeviceMonitorEnded() {}

protected:
    virtual ~PDeviceObserver() = default;
};

// The user-client connection of the Cantor's mixer: bound to one mixer
// settings object, it moves the whole mixer record to and from the device,
// offers two general structured driver calls, and provides the listener
// that drains the driver's data queue.
#pragma once
#include "PPreferencesUserClient.h"
#include "VeltoShDrCantorUsbUserClient.h"

class VeltoUsbCantorPreferences;

// The listener takes at most this many bytes of a queue entry; a queue
// smaller than this ends it at once.
enum { kListenerEntryCapacity = 4004 };

// The first word of the driver's ending message.
enum { kUcEndingMessage = 1 };

class VeltoUsbCantorUserClient : public VeltoShDrCantorUsbUserClient, public PPreferencesUserClient {
public:
    // Null when no settings object is given; otherwise holds a reference to it.
    VeltoUsbCantorUserClient *initWithPreferences(VeltoUsbCantorPreferences *preferences);

    IOReturn GetPreferenceData(PreferenceData *data) override;
    IOReturn SetPreferenceData(const PreferenceData *data) override;
    IOReturn GetProperty(UInt32 propertyId, UInt32 *value) override { return VeltoShDrCantorUsbUserClient::GetProperty(propertyId, value); }
    IOReturn SetProperty(UInt32 propertyId, UInt32 value) override { return VeltoShDrCantorUsbUserClient::SetProperty(propertyId, value); }

    using VeltoShDrCantorUsbUserClient::GetData;
    using VeltoShDrCantorUsbUserClient::SetData;
    // Calls the selector with the first `count` (0 to 4) scalars and the
    // buffer as structure output of capacity *size; *size then holds what
    // the driver returned.
    IOReturn GetData(UInt32 selector, void *buffer, UInt32 *size, UInt32 count, UInt32 s0, UInt32 s1, UInt32 s2, UInt32 s3);
    IOReturn SetData(UInt32 selector, const void *buffer, UInt32 size);

    // The listener routine (a thread entry taking the mixer user client);
    // its result is the IOReturn of unmapping the queue.
    static void *ListenForData(void *userClient);

    VeltoUsbCantorPreferences *GetPreferences() const { return fPreferences; }

protected:
    void dealloc() override;

private:
    VeltoUsbCantorPreferences *fPreferences = nullptr;
};

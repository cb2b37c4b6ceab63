// What the mixer settings need of the driver's user client: the whole mixer
// record, or one property at a time. Each answers an IOKit result, 0 for
// success. The mixer user client implements it.
#pragma once
#include "PreferenceData.h"

#if __has_include(<IOKit/IOReturn.h>)
#include <IOKit/IOReturn.h>
#else
typedef int IOReturn;
#endif

class PPreferencesUserClient {
public:
    // 0: all three device values are in the record; otherwise the record's
    // content is not to be relied on.
    virtual IOReturn GetPreferenceData(PreferenceData *data) = 0;
    // 0: the device took all three values.
    virtual IOReturn SetPreferenceData(const PreferenceData *data) = 0;
    // 0: the output holds the property's value.
    virtual IOReturn GetProperty(UInt32 propertyId, UInt32 *value) = 0;
    // 0: the device took the value.
    virtual IOReturn SetProperty(UInt32 propertyId, UInt32 value) = 0;

protected:
    virtual ~PPreferencesUserClient() = default;
};

// A user client that plays the device: it records every call with its raw
// arguments and can be told to fail.
#pragma once
#include "PPreferencesUserClient.h"

#include <map>
#include <string>
#include <vector>

class FakeUserClient : public PPreferencesUserClient {
public:
    struct Call {
        std::string operation;
        UInt32 propertyId;
        UInt32 value;
        PreferenceData record;
    };

    // What every call answers; non-zero plays a refusing or absent device.
    IOReturn fResult = 0;
    // A failing GetPreferenceData still scribbles into the record, as a
    // partial read would.
    bool fScribbleOnFailure = true;
    PreferenceData fDevice = {{7, 8, 9}};
    std::map<UInt32, UInt32> fProperties;
    std::vector<Call> fCalls;

    IOReturn GetPreferenceData(PreferenceData *data) override {
        fCalls.push_back({"GetPreferenceData", 0, 0, *data});
        if (fResult == 0) {
            *data = fDevice;
        } else if (fScribbleOnFailure) {
            data->volume[0] = 0x5555;
            data->volume[2] = 0x7777;
        }
        return fResult;
    }
    IOReturn SetPreferenceData(const PreferenceData *data) override {
        fCalls.push_back({"SetPreferenceData", 0, 0, *data});
        if (fResult == 0) fDevice = *data;
        return fResult;
    }
    IOReturn GetProperty(UInt32 propertyId, UInt32 *value) override {
        fCalls.push_back({"GetProperty", propertyId, 0, {}});
        if (fResult == 0) *value = fProperties[propertyId];
        return fResult;
    }
    IOReturn SetProperty(UInt32 propertyId, UInt32 value) override {
        fCalls.push_back({"SetProperty", propertyId, value, {}});
        if (fResult == 0) fProperties[propertyId] = value;
        return fResult;
    }
};

// A settings-domain test that sets and reads integer values of its domain
// through the shared-value calls (for the tests linked with the unit itself).
#pragma once
#include "SettingsFolderTest.h"

#include "CFPreferences_SharedAppValue.h"

class SharedIntegerTest : public SettingsDomainTest {
protected:
    using SettingsDomainTest::SettingsDomainTest;
    Boolean SetInteger(const char *key, long long value) {
        CFHolder<CFStringRef> name(MakeCFString(key));
        CFHolder<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberLongLongType, &value));
        return CFPreferences_SetSharedAppValue(name.get(), number.get(), fDomain);
    }
    // The integer under the key, or a sentinel.
    long long GetInteger(const char *key) {
        CFHolder<CFStringRef> name(MakeCFString(key));
        CFHolder<CFPropertyListRef> value(CFPreferences_CopySharedAppValue(name.get(), fDomain));
        return ToInteger(value.get());
    }
};

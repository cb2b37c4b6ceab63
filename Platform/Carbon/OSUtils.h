#pragma once
#include <MacTypes.h>
#include <CoreFoundation/CFBase.h>
CF_EXTERN_C_BEGIN
// Ticks of 1/60 s since start; Delay pauses through the platform clock.
UInt32 TickCount(void);
void Delay(unsigned long numTicks, unsigned long *finalTicks);
CF_EXTERN_C_END

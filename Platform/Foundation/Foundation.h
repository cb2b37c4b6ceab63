#pragma once
#include <Foundation/NSObject.h>
#include <Foundation/NSAutoreleasePool.h>

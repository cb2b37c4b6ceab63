#pragma once
#include <Carbon/Files.h>
#include <Carbon/Folders.h>
#include <Carbon/OSUtils.h>
#if __has_include(<Carbon/FileManager.h>)
#include <Carbon/FileManager.h>
#endif
#if __has_include(<Carbon/MacMemory.h>)
#include <Carbon/MacMemory.h>
#endif
#if __has_include(<Carbon/Processes.h>)
#include <Carbon/Processes.h>
#include <Carbon/CarbonEvents.h>
#include <Carbon/AppleEvents.h>
#endif

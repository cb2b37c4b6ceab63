#pragma once
#include <Carbon/Files.h>
#include <Carbon/Folders.h>
#include <Carbon/OSUtils.h>

// A test bundle for the uninstall engine and a runner for programs in it.
#pragma once
#include "../MoreIsBetter/KitTestSupport.h"

#include <ProgramRun.h>

#include <gtest/gtest.h>

#include <pwd.h>

namespace EngineTest {

using namespace KitTest;

using Outcome = TestSupport::ProgramOutcome;
using TestSupport::RunProgram;

inline size_t Count(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

inline std::string HomeOfThisAccount() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_dir : "/";
}

}  // namespace EngineTest

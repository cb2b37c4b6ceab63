// For tests that run a step as another account (nobody, daemon): whatever
// that account executes or loads must lie where it can reach it, and a
// checkout may lie in a folder it cannot enter (root's home is mode 0700).
#pragma once
#include <string>

namespace TestSupport {

// Copies the file at path (a build product, say) into a folder of this test
// process that every account can enter and read, once per path, and answers
// the copy's path. The copy keeps the file's name and its execute bits and
// belongs to the caller; nobody else can change it. The folder goes when the
// process ends.
std::string StageForOtherAccounts(const std::string &path);

}  // namespace TestSupport

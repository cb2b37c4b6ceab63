// The one fixture for tests of the settings file: every test gets a private
// folder root (CANTOR_FOLDER_ROOT), so the shared folder, the account's home
// and the settings file all live below it and tests run in parallel.
#pragma once
#include <CoreFoundation/CFHolder.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "TestFiles.h"

using TestSupport::ReadFile;

class SettingsFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The private root every folder lookup is re-rooted under.
    const std::string &Root() const { return fRoot; }
    // The shared folder below the root.
    std::string SharedFolder() const;
    // Where the settings file of the domain must be.
    std::string SettingsPath(const char *domain) const;

    static void WriteFile(const std::string &path, const std::string &content);
    static bool Exists(const std::string &path);
    static mode_t ModeOf(const std::string &path);
    // Makes every folder on the way to the file (like the first write would).
    static void MakeParentFolders(const std::string &path);

    // Runs a Python 3 script with the arguments; answers its exit status and
    // fills *output with what it printed.
    static int RunPython(const std::string &script, const std::vector<std::string> &arguments, std::string *output = nullptr);

    // Runs body in a child process; answers the child's exit status (-1 when
    // it did not exit normally). The child exits 0 when body returns true.
    static int RunInChild(const std::function<bool()> &body);

private:
    std::string fRoot;
};

// A settings-folder test that works on one domain, held in fDomain.
class SettingsDomainTest : public SettingsFolderTest {
protected:
    explicit SettingsDomainTest(const char *domain) : fDomainName(domain) {}
    void SetUp() override;
    void TearDown() override;
    std::string Path() const { return SettingsPath(fDomainName); }

    const char *const fDomainName;
    CFStringRef fDomain = nullptr;
};

// A CF string from UTF-8 text, and back.
CFStringRef MakeCFString(const std::string &text);
std::string ToString(CFTypeRef string);
// The integer value of a CF number, or a sentinel when not one.
long long ToInteger(CFTypeRef number);

// Polkit rules for the helper-tool tests that go through the real pkexec:
// an account may start exactly the installed template and, when asked, holds
// the uninstall right. Removed again when the holder ends.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>

#include "../Platform/Security/PolkitTestDaemon.h"
#include "HelperToolTestSupport.h"

namespace HelperToolTest {

inline std::unique_ptr<PolkitTest::ScopedRules> AllowTemplate(const std::string &user, uid_t uid, bool uninstallRight) {
    auto rules = std::make_unique<PolkitTest::ScopedRules>(
        "polkit.addRule(function(action, subject) {\n"
        "  if (subject.user != '" + user + "') return polkit.Result.NOT_HANDLED;\n"
        "  if (action.id == 'org.freedesktop.policykit.exec' && action.lookup('program') == '" + InstalledTemplate(HELPER_POLKIT) +
        "') return polkit.Result.YES;\n" +
        (uninstallRight ? "  if (action.id == 'com.velto.cantor.uninstall') return polkit.Result.YES;\n" : "") +
        "  return polkit.Result.NOT_HANDLED;\n"
        "});\n");
    if (uninstallRight) {
        // polkit reads its rules on its own time: wait until they hold.
        const std::string id = std::to_string(uid);
        bool effective = PolkitTest::WaitFor([&] {
            return PolkitTest::RunQuiet("/usr/bin/setpriv --reuid=" + id + " --regid=" + id + " --clear-groups /bin/sh -c "
                                        "'exec /usr/bin/pkcheck --action-id com.velto.cantor.uninstall --process $$'") == 0;
        });
        EXPECT_TRUE(effective) << "polkit did not pick up the test rules";
    }
    return rules;
}

}  // namespace HelperToolTest

// The scripted authority of test programs. It exists only in the
// cantor_security_test_authority library, which only tests link.
//
// Decision: CANTOR_TEST_AUTHORITY=allow|deny|cancel in the environment at
// process start (default deny; always deny in a set-user-ID process), or
// SetTestAuthorityDecision. Every check is
// logged on standard error as
//   "test authority: <right> for pid <pid> uid <uid>: <decision>\n".
// A privileged launch runs the tool directly, with every id root (the
// caller's effective user id must be root), for "allow", and refuses with
// the decision's status otherwise.
#pragma once
#include <Security/Authorization.h>

namespace Platform::Security {
enum class TestDecision { Allow, Deny, Cancel };
void SetTestAuthorityDecision(TestDecision decision);
TestDecision TestAuthorityDecision();
}  // namespace Platform::Security

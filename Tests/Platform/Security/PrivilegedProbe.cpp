// Started through AuthorizationExecuteWithPrivileges by the tests: reports
// what AuthorizationCopyPrivilegedReference gave it, then echoes its input.
#include <Security/Authorization.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main() {
    AuthorizationRef auth = nullptr;
    OSStatus status = AuthorizationCopyPrivilegedReference(&auth, kAuthorizationFlagDefaults);
    char line[64];
    int length = snprintf(line, sizeof line, "status=%d uid=%d euid=%d\n", (int)status, (int)getuid(), (int)geteuid());
    if (write(1, line, (size_t)length) != length) return 2;
    char buffer[256];
    ssize_t got;
    while ((got = read(0, buffer, sizeof buffer)) > 0) {
        if (write(1, buffer, (size_t)got) != got) return 2;
    }
    if (auth) AuthorizationFree(auth, kAuthorizationFlagDefaults);
    return 0;
}

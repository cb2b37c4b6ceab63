// Started through AuthorizationExecuteWithPrivileges by the tests: reports
// what AuthorizationCopyPrivilegedReference gave it, then echoes its input.
// It says on standard error when it starts and once it runs as root.
#include <Security/Authorization.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main() {
    fprintf(stderr, "probe: started\n");
    AuthorizationRef auth = nullptr;
    OSStatus status = AuthorizationCopyPrivilegedReference(&auth, kAuthorizationFlagDefaults);
    fprintf(stderr, "probe: launched with status %d\n", (int)status);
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

// Loaded through LD_PRELOAD by the attack tests: leaves a file named after
// the effective user id it ran with in CANTOR_MARKER_DIR.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void Mark() {
    const char *dir = getenv("CANTOR_MARKER_DIR");
    if (!dir) return;
    char path[512];
    snprintf(path, sizeof path, "%s/preload-ran-as-%d", dir, (int)geteuid());
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
}

// Removes the Cantor's login item: the autostart entry a desktop session
// would start for a user. Given a home folder, it removes
// <home>/.config/autostart/cantor.desktop when present.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char *argv[]) {
    if (argc < 2) {
        printf("PruneLoginItem: no home folder given; no login item removed\n");
        return 0;
    }
    std::string item = std::string(argv[1]) + "/.config/autostart/cantor.desktop";
    if (unlink(item.c_str()) == 0) {
        printf("PruneLoginItem: removed %s\n", item.c_str());
    } else if (errno == ENOENT) {
        printf("PruneLoginItem: no login item at %s\n", item.c_str());
    } else {
        printf("PruneLoginItem: could not remove %s: %s\n", item.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

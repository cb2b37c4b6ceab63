// Removes the Cantor's entries from the MIDI device configuration. This
// system keeps no MIDI configuration of its own, so there is nothing to
// remove; the program reports that, so the uninstall log says so.
#include <stdio.h>

int main(int argc, char *argv[]) {
    printf("PruneMIDI: no Cantor MIDI devices are configured on this system; nothing to remove\n");
    return 0;
}

#pragma once
// The host program: options, pane folders, the window, quitting.
int PreferencesHostMain(int argc, char **argv);

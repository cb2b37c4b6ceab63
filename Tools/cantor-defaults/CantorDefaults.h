// cantor-defaults: reads and changes the Cantor's shared settings file from
// the command line, in the manner of the platform's `defaults`:
//
//   cantor-defaults path                      the settings file's path
//   cantor-defaults read                      the whole file as text
//   cantor-defaults read KEY                  one value
//   cantor-defaults write KEY -int N          store an integer
//   cantor-defaults write KEY -string S       store a string
//   cantor-defaults delete KEY                remove a key
//   cantor-defaults install VERSION           lay out the shared settings (root)
//
// Errors are one line on err and a non-zero status (1, or 2 for a command
// line that cannot be understood); nothing is changed on an error.
#pragma once
#include <stdio.h>

int CantorDefaultsMain(int argc, const char *const argv[], FILE *out, FILE *err);

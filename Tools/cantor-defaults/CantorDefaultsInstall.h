// `cantor-defaults install VERSION`, run by root (the install step and a
// package's configuration script): lays out the shared settings so that no
// account owns any of it, and writes the installed version into the file.
//   the shared folder             root's, mode 01777
//   its preferences folder        root's, mode 0755 (".config")
//   the file and its double-write file   root's, mode 0666, each with no other name
// What an account made there before is kept with its values and becomes root's;
// a link or second name at the folder or a file is removed and replaced.
// 0, or 1 after one line on err.
#pragma once
#include <stdio.h>

int CantorDefaultsInstall(const char *version, FILE *out, FILE *err);

// Opening by path without being led astray by a symbolic link.
//
// The shared folder is writable by every account, and root reads and writes
// below it, so a link on the way is followed only when no account other than
// root and the caller could have put it there: the link and the folder holding
// it belong to one of those two, and that folder is not writable by every
// account (sticky or not), nor by its group unless it is sticky (which keeps
// the group from replacing what is not theirs). Any other link ends the walk
// with ELOOP.
#pragma once
#include <CoreFoundation/CFBase.h>

#include <sys/types.h>

CF_EXTERN_C_BEGIN

// Opens the folder at an absolute path as an O_PATH descriptor, one component
// at a time. With createMode >= 0 a missing folder on the way is made with that
// mode (filtered by the creation mask). 0, or an errno value: ELOOP for a link
// refused (or too many), ENOTDIR for a component that is not a folder, or the
// errno of a failed lookup or creation.
int FolderWalkOpenFolder(const char *path, int createMode, int *outFd);

// The folder holding the last component of an absolute path, opened as above;
// *outName points at that component within the path.
int FolderWalkOpenParent(const char *path, int createMode, int *outFd, const char **outName);

// open(2) of an absolute path whose folders are walked as above; a link as the
// last component is never followed (ELOOP). One system call when the path
// holds no link at all. Answers the descriptor, or -1 with errno set.
int FolderWalkOpen(const char *path, int flags, mode_t mode);

// The same below a folder already walked: a relative path starts at `at` (a
// descriptor, or AT_FDCWD), an absolute one at the root, as with openat(2).
int FolderWalkOpenAt(int at, const char *path, int flags, mode_t mode);

// Noting what the walks make, so that a step that fails can take it back:
// between FolderWalkBeginNoting and FolderWalkEndNoting, every folder that a
// walk (or the Folder Manager) of this thread makes is noted.
// FolderWalkEndNoting(true) removes the folders noted since its Begin, the
// last made first, each only while that very folder is still at its place and
// empty; FolderWalkEndNoting(false) keeps them (an enclosing pair may still
// remove them). Pairs nest.
void FolderWalkBeginNoting(void);
void FolderWalkEndNoting(Boolean removeNoted);
// Notes a folder just made as `name` in the folder `parent`.
void FolderWalkNoteMade(int parent, const char *name);

CF_EXTERN_C_END

// Folder Manager lookup.
//
// Mapping on this system (CANTOR_FOLDER_ROOT, when set and the process is not
// running set-user-ID, is put in front of every path, for tests):
//   kSharedUserDataFolderType, any domain  -> /var/lib/cantor/Shared (mode 01777)
//   kDomainTopLevelFolderType, user domain -> the account's home (password database)
//   kPreferencesFolderType, user domain    -> <home>/.config
//   kApplicationSupportFolderType, user    -> <home>/.local/share
//   kTemporaryFolderType, user domain      -> <home>/.cache/TemporaryItems (mode 0700)
// The account is the real user id's entry; the environment is not consulted.
#pragma once
#include <Carbon/Files.h>

CF_EXTERN_C_BEGIN

enum {
    kOnSystemDisk = -32768,
    kOnAppropriateDisk = -32767,
    kSystemDomain = -32766,
    kLocalDomain = -32765,
    kNetworkDomain = -32764,
    kUserDomain = -32763,
    kClassicDomain = -32762,
};
enum { kCreateFolder = 1, kDontCreateFolder = 0 };

#define CANTOR_FOURCC(a, b, c, d) ((OSType)(((UInt32)(a) << 24) | ((UInt32)(b) << 16) | ((UInt32)(c) << 8) | (UInt32)(d)))
enum {
    kSharedUserDataFolderType = CANTOR_FOURCC('s', 'd', 'a', 't'),
    kPreferencesFolderType = CANTOR_FOURCC('p', 'r', 'e', 'f'),
    kDomainTopLevelFolderType = CANTOR_FOURCC('d', 't', 'o', 'p'),
    kApplicationSupportFolderType = CANTOR_FOURCC('a', 's', 'u', 'p'),
    kTemporaryFolderType = CANTOR_FOURCC('t', 'e', 'm', 'p'),
};

OSErr FSFindFolder(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder, FSRef *foundRef);

// FSFindFolder that also hands over the folder it found: on noErr *outFd is a
// descriptor of it (the caller closes it), so that what follows can open below
// the very folder whose way was checked; -1 otherwise.
OSErr FSFindFolderAndOpen(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder, FSRef *foundRef, int *outFd);

// The path FSFindFolder answers, without looking at the disk: nothing is
// checked or made. For a folder whose way a lookup of a folder inside it has
// just checked.
OSErr FSGetFolderPath(FSVolumeRefNum vRefNum, OSType folderType, FSRef *foundRef);

CF_EXTERN_C_END

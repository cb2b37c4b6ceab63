// The shared settings file: where it is, how it is read and how it is written.
//
// Both deliverables compile this unit; they differ only in the wording of a
// failed assertion (CANTOR_PREFS_SERVICE_BUILD or CANTOR_PREFS_PANE_BUILD).
// Assertions stay on in every build type: a broken folder layout must stop the
// process rather than write the settings somewhere else.
#undef NDEBUG
#include <assert.h>

#include "CFPreferences_SharedAppValue.h"
#include "CFPreferences_SharedAppValuePrivate.h"
#include "CFPreferences_SharedFileAccess.h"
#include "CFPreferences_LockedFile.h"

#include <Carbon/Carbon.h>
#include <Carbon/FolderWalk.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(CANTOR_PREFS_SERVICE_BUILD)
static void CFPreferences_AssertionFailed(const char *condition, const char *file, unsigned line) {
    fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, condition);
    abort();
}
#define CFPreferences_Assert(condition) \
    ((condition) ? (void)0 : CFPreferences_AssertionFailed(#condition, __FILE__, __LINE__))
#elif defined(CANTOR_PREFS_PANE_BUILD)
#define CFPreferences_Assert(condition) \
    ((condition) ? (void)0 : __assert_fail(#condition, __FILE__, __LINE__, __func__))
#else
#error "Build this unit with CANTOR_PREFS_SERVICE_BUILD or CANTOR_PREFS_PANE_BUILD"
#endif

enum { kPathSize = 1024 };

// What the file accesses of one call of the caller share while a scope is open
// (CFPreferences_BeginSharedAccessScope): the location derived at the first
// access, with the shared folder found then held open, so that each access
// opens the file below that folder instead of walking the whole path again;
// the parse of the bytes a read (a load's or a write's) found last; and what
// the first immutable read found, which serves every read after it until a
// write. Each thread has its own.
typedef struct {
    int depth;
    CFStringRef domain;  // the domain as given, retained
    CFURLRef url;        // its file, retained
    char path[kPathSize];
    int sharedFd;        // the shared folder, or -1: then accesses go by the whole path
    size_t relativeAt;   // where the part below the shared folder begins in `path`
    CFDataRef lastData;  // bytes of the last immutable read, and what they parsed to
    CFPropertyListRef lastRoot;
    Boolean haveSnapshot;   // a read since the last write: its result stands for the file
    SInt32 snapshotStatus;  // its status; on 0 the parse is lastRoot
} CFPreferences_AccessScope;

static const CFPreferences_AccessScope kNoScope = {0, NULL, NULL, {0}, -1, 0, NULL, NULL, false, 0};
static thread_local CFPreferences_AccessScope sScope = kNoScope;

static void CFPreferences_ReleaseIfAny(CFTypeRef object) {
    if (object != NULL) CFRelease(object);
}

void CFPreferences_BeginSharedAccessScope(void) {
    sScope.depth++;
}

void CFPreferences_EndSharedAccessScope(void) {
    if (sScope.depth <= 0 || --sScope.depth > 0) return;
    CFPreferences_ReleaseIfAny(sScope.domain);
    CFPreferences_ReleaseIfAny(sScope.url);
    CFPreferences_ReleaseIfAny(sScope.lastData);
    CFPreferences_ReleaseIfAny(sScope.lastRoot);
    if (sScope.sharedFd >= 0) close(sScope.sharedFd);
    sScope = kNoScope;
}

// Where an access opens the file: `name` below `folder` (see
// CFPreferences_LockedFile.h); `path` is the whole path.
typedef struct {
    char path[kPathSize];
    int folder;
    const char *name;
} CFProperty_Location;

// The location of a file URL: below the scope's shared folder when it is the
// URL derived there, else by its whole path.
static Boolean CFProperty_LocateURL(CFURLRef fileURL, CFProperty_Location *location) {
    location->folder = AT_FDCWD;
    location->name = location->path;
    if (sScope.depth > 0 && fileURL == sScope.url) {
        memcpy(location->path, sScope.path, strlen(sScope.path) + 1);
        if (sScope.sharedFd >= 0) {
            location->folder = sScope.sharedFd;
            location->name = location->path + sScope.relativeAt;
        }
        return true;
    }
    return CFURLGetFileSystemRepresentation(fileURL, true, (UInt8 *)location->path, kPathSize);
}

// After folders on the way were made anew (the held shared folder may be one
// that was removed), the location takes the shared folder now at its path.
static void CFProperty_RenewSharedFolder(CFProperty_Location *location) {
    if (location->folder != sScope.sharedFd) return;
    char sharedPath[kPathSize];
    memcpy(sharedPath, location->path, sScope.relativeAt - 1);
    sharedPath[sScope.relativeAt - 1] = '\0';
    int renewed = -1;
    if (FolderWalkOpenFolder(sharedPath, -1, &renewed) != 0) renewed = -1;
    close(sScope.sharedFd);
    sScope.sharedFd = renewed;
    location->folder = renewed >= 0 ? renewed : AT_FDCWD;
    location->name = renewed >= 0 ? location->path + sScope.relativeAt : location->path;
}

// With outFd, the folder found is also handed over (-1 on failure).
static OSStatus CFPreferences_FindFolderPath(FSVolumeRefNum volume, OSType folderType, char *path, int *outFd) {
    FSRef ref;
    OSStatus status = outFd != NULL ? FSFindFolderAndOpen(volume, folderType, kCreateFolder, &ref, outFd)
                                    : FSFindFolder(volume, folderType, kCreateFolder, &ref);
    if (status == noErr) status = FSRefMakePath(&ref, (UInt8 *)path, kPathSize);
    if (status != noErr && outFd != NULL && *outFd >= 0) {
        close(*outFd);
        *outFd = -1;
    }
    return status;
}

// The home folder. When it holds the preferences folder just found, the
// lookup of that folder has checked (and made) the way to it already, so only
// its path is asked for; otherwise it is looked up as any folder.
static OSStatus CFPreferences_FindHomePath(const char *prefsPath, char *homePath) {
    FSRef ref;
    OSStatus status = FSGetFolderPath(kUserDomain, kDomainTopLevelFolderType, &ref);
    if (status == noErr) status = FSRefMakePath(&ref, (UInt8 *)homePath, kPathSize);
    if (status == noErr) {
        const size_t length = strlen(homePath);
        if (strncmp(prefsPath, homePath, length) == 0 && prefsPath[length] == '/') return noErr;
    }
    return CFPreferences_FindFolderPath(kUserDomain, kDomainTopLevelFolderType, homePath, NULL);
}

// Keeps a derived location for the rest of the scope, and the shared folder
// (taken over) when the path lies below it.
static void CFPreferences_KeepInScope(CFStringRef applicationID, CFURLRef fileURL, const char *sharedPath, int sharedFd) {
    if (sScope.sharedFd >= 0) close(sScope.sharedFd);
    sScope.sharedFd = -1;
    if (!CFURLGetFileSystemRepresentation(fileURL, true, (UInt8 *)sScope.path, sizeof(sScope.path))) {
        if (sharedFd >= 0) close(sharedFd);
        return;
    }
    const size_t sharedLength = strlen(sharedPath);
    if (sharedFd >= 0 && strncmp(sScope.path, sharedPath, sharedLength) == 0 && sScope.path[sharedLength] == '/') {
        sScope.sharedFd = sharedFd;
        sScope.relativeAt = sharedLength + 1;
    } else if (sharedFd >= 0) {
        close(sharedFd);
    }
    CFPreferences_ReleaseIfAny(sScope.domain);
    CFPreferences_ReleaseIfAny(sScope.url);
    sScope.haveSnapshot = false;
    sScope.domain = (CFStringRef)CFRetain(applicationID);
    sScope.url = (CFURLRef)CFRetain(fileURL);
}

CFURLRef CFPreferences_CopySharedCFURLRef(CFStringRef applicationID) {
    if (sScope.depth > 0 && sScope.url != NULL && applicationID != NULL && CFEqual(applicationID, sScope.domain)) {
        return (CFURLRef)CFRetain(sScope.url);
    }
    CFStringRef givenID = applicationID;
    OSStatus status = coreFoundationUnknownErr;
    CFURLRef result = NULL;
    char domain[kPathSize];
    char sharedPath[kPathSize];
    char prefsPath[kPathSize];
    char homePath[kPathSize];
    char filePath[kPathSize];
    // Within a scope the shared folder found is kept for the accesses that follow.
    int sharedFd = -1;
    int *keepShared = sScope.depth > 0 ? &sharedFd : NULL;

    do {
        if (applicationID == NULL) break;
        if (CFEqual(applicationID, kCFPreferencesCurrentApplication)) {
            applicationID = CFBundleGetIdentifier(CFBundleGetMainBundle());
            if (applicationID == NULL) break;
        }
        if (!CFStringGetCString(applicationID, domain, sizeof(domain), kCFStringEncodingUTF8)) break;

        status = CFPreferences_FindFolderPath(kOnAppropriateDisk, kSharedUserDataFolderType, sharedPath, keepShared);
        if (status != noErr) break;
        status = CFPreferences_FindFolderPath(kUserDomain, kPreferencesFolderType, prefsPath, NULL);
        if (status != noErr) break;
        status = CFPreferences_FindHomePath(prefsPath, homePath);
        if (status != noErr) break;

        // An account's preferences folder lies inside its home folder.
        CFPreferences_Assert( strlen( prefsPath ) > strlen( homePath ) );
        CFPreferences_Assert( strncmp( prefsPath, homePath, strlen( homePath ) ) == 0 );

        // Only the home-relative part is used, so every account gets the same file.
        const char *relative = prefsPath + strlen(homePath) + 1;
        int length = snprintf(filePath, sizeof(filePath), "%s/%s/%s.plist", sharedPath, relative, domain);
        if (length < 0 || length >= (int)sizeof(filePath)) {
            status = coreFoundationUnknownErr;
            break;
        }
        result = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, (const UInt8 *)filePath, length, false);
        status = result ? noErr : coreFoundationUnknownErr;
    } while (0);

#if defined(CANTOR_PREFS_SERVICE_BUILD)
    CFPreferences_Assert( ( noErr == status ) == ( NULL != result ) );
#endif
    if (sScope.depth > 0 && result != NULL) {
        CFPreferences_KeepInScope(givenID, result, sharedPath, sharedFd);
    } else if (sharedFd >= 0) {
        close(sharedFd);
    }
    return result;
}

static CFPropertyListRef CFProperty_CreateFromData(CFDataRef data, CFOptionFlags mutabilityOption) {
    return CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data, mutabilityOption, NULL);
}

// Within a scope, bytes equal to those an immutable read parsed before give
// that same immutable result again.
static CFPropertyListRef CFProperty_CreateFromDataInScope(CFDataRef data, CFOptionFlags mutabilityOption) {
    const Boolean shareable = sScope.depth > 0 && mutabilityOption == kCFPropertyListImmutable;
    if (shareable && sScope.lastData != NULL && CFEqual(data, sScope.lastData)) return CFRetain(sScope.lastRoot);
    CFPropertyListRef result = CFProperty_CreateFromData(data, mutabilityOption);
    if (shareable && result != NULL) {
        CFPreferences_ReleaseIfAny(sScope.lastData);
        CFPreferences_ReleaseIfAny(sScope.lastRoot);
        sScope.lastData = (CFDataRef)CFRetain(data);
        sScope.lastRoot = CFRetain(result);
    }
    return result;
}

// Within a scope, the reads of its file after the first one, up to a write,
// take what the first one found: the values of one load come from one
// snapshot of the file, never from two contents.
static Boolean CFProperty_UsesSnapshot(CFURLRef fileURL, CFOptionFlags mutabilityOption) {
    return sScope.depth > 0 && fileURL == sScope.url && mutabilityOption == kCFPropertyListImmutable;
}

CFPropertyListRef CFProperty_CreateFromXMLFileWithStatus(CFURLRef fileURL, CFOptionFlags mutabilityOption, SInt32 *status) {
    const Boolean snapshot = CFProperty_UsesSnapshot(fileURL, mutabilityOption);
    if (snapshot && sScope.haveSnapshot) {
        *status = sScope.snapshotStatus;
        return *status == 0 ? CFRetain(sScope.lastRoot) : NULL;
    }
    CFProperty_Location location;
    if (!CFProperty_LocateURL(fileURL, &location)) {
        *status = coreFoundationUnknownErr;
        return NULL;
    }
    CFDataRef data = NULL;
    *status = CFProperty_ReadFileLocked(location.folder, location.name, &data);
    CFPropertyListRef result = NULL;
    if (*status == 0) {
        result = CFProperty_CreateFromDataInScope(data, mutabilityOption);
        CFRelease(data);
        if (result == NULL) *status = coreFoundationUnknownErr;
    }
    if (snapshot) {
        sScope.haveSnapshot = true;
        sScope.snapshotStatus = *status;
    }
    return result;
}

CFPropertyListRef CFProperty_CreateFromXMLFile(CFURLRef fileURL, CFOptionFlags mutabilityOption) {
    SInt32 status = 0;
    return CFProperty_CreateFromXMLFileWithStatus(fileURL, mutabilityOption, &status);
}

// One write of the file: the file is locked exclusively from the start until
// the end, so a read-modify-write in between sees and replaces a whole file
// that no one else changes meanwhile; the creation mask is cleared whenever
// something is to be created.
typedef struct {
    mode_t oldMask;
    Boolean maskCleared;
    CFProperty_LockedFile file;
    CFProperty_Location location;
} CFProperty_WriteSession;

// Every folder on the way, made with mode 07777 under the cleared mask when
// missing; a link among them is checked like any the walk meets.
static SInt32 CFProperty_MakeFolderChain(const char *path) {
    int folder = -1;
    const char *name = NULL;
    SInt32 status = FolderWalkOpenParent(path, 07777, &folder, &name);
    if (folder >= 0) close(folder);
    return status;
}

static SInt32 CFProperty_BeginWrite(CFURLRef fileURL, CFProperty_WriteSession *session) {
    session->maskCleared = false;
    memset(&session->file, 0, sizeof session->file);
    session->file.fd = session->file.doubleWriteFd = -1;
    // What the scope's reads found no longer stands for the file.
    sScope.haveSnapshot = false;
    CFProperty_Location *location = &session->location;
    if (!CFProperty_LocateURL(fileURL, location)) return coreFoundationUnknownErr;
    // The mask matters only to what is created: an existing file is opened
    // with the mask untouched; otherwise it is cleared, the folders on the way
    // made where missing and the file created.
    SInt32 status = CFProperty_OpenLockedFileForWriting(location->folder, location->name, false, &session->file);
    // (Only when the file itself is missing: one opened already is the session's.)
    if ((status == ENOENT || status == ENOTDIR) && session->file.fd < 0) {
        session->oldMask = umask(0);
        session->maskCleared = true;
        status = CFProperty_MakeFolderChain(location->path);
        if (status == 0) {
            CFProperty_RenewSharedFolder(location);
            status = CFProperty_OpenLockedFileForWriting(location->folder, location->name, true, &session->file);
        }
    }
    return status;
}

// What the file held, or none when it was empty, unusable or not a property list.
static CFPropertyListRef CFProperty_CreateFromWriteSession(CFProperty_WriteSession *session, CFOptionFlags mutabilityOption) {
    CFDataRef data = NULL;
    if (CFProperty_ReadLockedFile(&session->file, &data) != 0) return NULL;
    CFPropertyListRef result = CFProperty_CreateFromDataInScope(data, mutabilityOption);
    CFRelease(data);
    return result;
}

static SInt32 CFProperty_CommitWrite(CFProperty_WriteSession *session, CFPropertyListRef propertyList) {
    CFDataRef xmlData = CFPropertyListCreateXMLData(kCFAllocatorDefault, propertyList);
    if (xmlData == NULL) return coreFoundationUnknownErr;
    SInt32 status = CFProperty_WriteLockedFile(&session->file, xmlData);
    CFRelease(xmlData);
    return status;
}

static void CFProperty_EndWrite(CFProperty_WriteSession *session, SInt32 status) {
    CFProperty_CloseLockedFile(&session->file, session->location.path, status != 0);
    if (session->maskCleared) umask(session->oldMask);
}

SInt32 CFProperty_SaveToXMLFile(CFPropertyListRef propertyList, CFURLRef fileURL) {
    CFProperty_WriteSession session;
    SInt32 status = CFProperty_BeginWrite(fileURL, &session);
    if (status == 0) status = CFProperty_CommitWrite(&session, propertyList);
    CFProperty_EndWrite(&session, status);
    return status;
}

CFPropertyListRef CFPreferences_CopySharedAppValueWithStatus(CFStringRef key, CFStringRef applicationID, SInt32 *status) {
    *status = coreFoundationUnknownErr;
    if (key == NULL) return NULL;
    CFURLRef fileURL = CFPreferences_CopySharedCFURLRef(applicationID);
    if (fileURL == NULL) return NULL;
    CFPropertyListRef result = NULL;
    CFPropertyListRef root = CFProperty_CreateFromXMLFileWithStatus(fileURL, kCFPropertyListImmutable, status);
    if (root != NULL) {
        if (CFGetTypeID(root) == CFDictionaryGetTypeID()) {
            CFPropertyListRef value = CFDictionaryGetValue((CFDictionaryRef)root, key);
            if (value != NULL) result = CFRetain(value);
        } else {
            *status = coreFoundationUnknownErr;  // a file that holds no settings is damaged
        }
        CFRelease(root);
    }
    CFRelease(fileURL);
    return result;
}

CFPropertyListRef CFPreferences_CopySharedAppValue(CFStringRef key, CFStringRef applicationID) {
    SInt32 status = 0;
    return CFPreferences_CopySharedAppValueWithStatus(key, applicationID, &status);
}

SInt32 CFPreferences_SetSharedAppValueWithStatus(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
    if (key == NULL) return coreFoundationUnknownErr;
    // A write that fails takes back the folders it made on the way, the
    // lookups' included.
    FolderWalkBeginNoting();
    CFURLRef fileURL = CFPreferences_CopySharedCFURLRef(applicationID);
    SInt32 status = fileURL != NULL ? CFPreferences_SetSharedAppValueAtURL(key, value, fileURL) : coreFoundationUnknownErr;
    if (fileURL != NULL) CFRelease(fileURL);
    FolderWalkEndNoting(status != 0);
    return status;
}

SInt32 CFPreferences_SetSharedAppValueAtURL(CFStringRef key, CFPropertyListRef value, CFURLRef fileURL) {
    if (key == NULL) return coreFoundationUnknownErr;
    FolderWalkBeginNoting();
    CFProperty_WriteSession session;
    SInt32 status = CFProperty_BeginWrite(fileURL, &session);
    if (status == 0) {
        // Only the top level changes, so the file is read immutably and that
        // level copied: within a scope, bytes the write of the value before
        // left as they were are not parsed again.
        CFPropertyListRef root = CFProperty_CreateFromWriteSession(&session, kCFPropertyListImmutable);
        CFMutableDictionaryRef dictionary = NULL;
        if (root != NULL && CFGetTypeID(root) == CFDictionaryGetTypeID()) {
            dictionary = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, (CFDictionaryRef)root);
        } else {
            dictionary = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks);
        }
        if (root != NULL) CFRelease(root);
        if (dictionary == NULL) {
            status = coreFoundationUnknownErr;
        } else {
            if (value != NULL) {
                CFDictionarySetValue(dictionary, key, value);
            } else {
                CFDictionaryRemoveValue(dictionary, key);
            }
            status = CFProperty_CommitWrite(&session, dictionary);
            CFRelease(dictionary);
        }
    }
    CFProperty_EndWrite(&session, status);
    FolderWalkEndNoting(status != 0);
    return status;
}

Boolean CFPreferences_SetSharedAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
    return CFPreferences_SetSharedAppValueWithStatus(key, value, applicationID) == 0;
}

CFMutableDictionaryRef CFPreferences_CopySharedPrefsDictionary(CFStringRef applicationID) {
    CFURLRef fileURL = CFPreferences_CopySharedCFURLRef(applicationID);
    if (fileURL == NULL) return NULL;
    SInt32 status = 0;
    CFPropertyListRef root = CFProperty_CreateFromXMLFileWithStatus(fileURL, kCFPropertyListMutableContainersAndLeaves, &status);
    CFRelease(fileURL);
    // A file that stayed locked for the whole wait is busy, not empty: an empty
    // dictionary here would, once saved as the whole file, erase every key.
    if (root == NULL && status == EWOULDBLOCK) return NULL;
    if (root != NULL && CFGetTypeID(root) == CFDictionaryGetTypeID()) return (CFMutableDictionaryRef)root;
    if (root != NULL) CFRelease(root);
    return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

Boolean CFPreferences_SetSharedPrefsDictionary(CFDictionaryRef dictionary, CFStringRef applicationID) {
    FolderWalkBeginNoting();
    CFURLRef fileURL = CFPreferences_CopySharedCFURLRef(applicationID);
    SInt32 status = coreFoundationUnknownErr;
    if (fileURL != NULL && dictionary != NULL) status = CFProperty_SaveToXMLFile(dictionary, fileURL);
    if (fileURL != NULL) CFRelease(fileURL);
    FolderWalkEndNoting(status != 0);
    return status == 0;
}

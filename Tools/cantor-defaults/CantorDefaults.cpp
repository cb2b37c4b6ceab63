/*
 * Turns one command line into a read or a change of a property-list settings file, and the outcome
 * into an exit status. Run checks the verb and its operand count, passes install on to its own
 * module, and for the other verbs calls Locate first, which fills in the domain, URL and path that
 * later methods use unchecked. Load reads the file and gives its caller a root to release. Write
 * and Delete load the file too, so as to refuse a damaged one, and then leave the change to Store.
 */
#include "CantorDefaults.h"

#include "CFPreferences_DoubleWrite.h"
#include "CFPreferences_LockedFile.h"
#include "CFPreferences_SharedAppValue.h"
#include "CFPreferences_SharedFileAccess.h"
#include "CantorDefaultsFormat.h"
#include "CantorDefaultsInstall.h"
#include "VeltoUsbCantorPreferences.h"

#include <Carbon/FolderWalk.h>
#include <CoreFoundation/CFHolder.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// kExitUsage covers a command line of the wrong shape and an unknown value type, so "write KEY
// -float 1" with a known key gives 2. An unknown key, or -string for a mixer value, gives 1.
enum { kExitError = 1, kExitUsage = 2 };

enum KeyKind { kMixerValue, kText };

struct KnownKey {
    const char *name;
    KeyKind kind;
};

// The keys of the settings domain: the mixer values are 16-bit integers (what
// the mixer settings load), the installed version is text.
const KnownKey kKnownKeys[] = {
    {kPrefKeyInputGain, kMixerValue},
    {kPrefKeyOutputVolume, kMixerValue},
    {kPrefKeyMonitorMix, kMixerValue},
    {"CFBundleShortVersionString", kText},
};

const char *const kUsage =
    "usage: cantor-defaults path | read [KEY] | write KEY -int N | write KEY -string S | delete KEY | install VERSION";

class Command {
public:
    Command(FILE *out, FILE *err) : fOut(out), fErr(err) {}

    int Run(int argc, const char *const argv[]);

private:
    // Hands the status back so that a caller can report and return in one statement; Locate and
    // Load drop it and answer false instead.
    int Fail(int status, const std::string &message) {
        fprintf(fErr, "cantor-defaults: %s\n", message.c_str());
        return status;
    }
    bool Locate();
    // Reads the file; *root stays none when there is none. Answers false (after
    // reporting) when the file exists but cannot be used.
    bool Load(CFPropertyListRef *root);
    // Points into the static table, so the result stays valid and is not freed; nullptr for an
    // unknown name. The match is exact, case included.
    const KnownKey *Find(const char *name);
    int UnknownKey(const char *name);

    int Path();
    int Read();
    int ReadKey(const char *name);
    int Write(const char *name, const char *type, const char *text);
    int Delete(const char *name);
    // A null value removes the key; Delete relies on this.
    int Store(const KnownKey &key, CFPropertyListRef value);

    FILE *fOut;
    FILE *fErr;
    // These three are empty until Locate succeeds, so it has to run before any method that touches
    // the file.
    CFHolder<CFStringRef> fDomain;
    CFHolder<CFURLRef> fURL;
    std::string fPath;
};

bool Command::Locate() {
    fDomain.reset(CFStringCreateWithCString(kCFAllocatorDefault, kPrefAppName, kCFStringEncodingMacRoman));
    if (fDomain.get()) fURL.reset(CFPreferences_CopySharedCFURLRef(fDomain.get()));
    char path[1024];
    // The null test comes first so that a failed lookup never reaches the conversion. A path that
    // does not fit the buffer ends in the same message.
    if (fURL.get() == nullptr || !CFURLGetFileSystemRepresentation(fURL.get(), true, (UInt8 *)path, sizeof(path))) {
        Fail(kExitError, "cannot find the shared settings folder (is the shared folder or your home folder missing?)");
        return false;
    }
    fPath = path;
    return true;
}

bool Command::Load(CFPropertyListRef *root) {
    *root = nullptr;
    SInt32 status = 0;
    CFPropertyListRef read = CFProperty_CreateFromXMLFileWithStatus(fURL.get(), kCFPropertyListImmutable, &status);
    // A missing file is not an error here: the answer is true with a null root. Read, ReadKey and
    // Delete report it themselves, while Write carries on to store.
    if (status == ENOENT) return true;
    std::string problem;
    switch (status) {
        case 0:
            // A property list may also have an array or a string as its root. Callers cast the
            // root to CFDictionaryRef without a check, so this test must stay ahead of them.
            if (CFGetTypeID(read) == CFDictionaryGetTypeID()) {
                *root = read;
                return true;
            }
            CFRelease(read);
            problem = "does not hold a dictionary";
            break;
        case coreFoundationUnknownErr: problem = "is not a property list"; break;
        case ELOOP: problem = "is a symbolic link, which is not followed"; break;
        case EINVAL: problem = "is not a regular file"; break;
        case EFBIG: problem = "is larger than 1 MiB"; break;
        case EWOULDBLOCK: problem = "stays locked by another program; try again"; break;
        default: problem = std::string("cannot be read: ") + strerror(status); break;
    }
    // A locked file may be perfectly good, so only the other problems come with the advice to move
    // it away.
    if (status != EWOULDBLOCK) problem += "; move it away to start afresh";
    Fail(kExitError, fPath + " " + problem);
    return false;
}

const KnownKey *Command::Find(const char *name) {
    for (const KnownKey &key : kKnownKeys) {
        if (strcmp(key.name, name) == 0) return &key;
    }
    return nullptr;
}

int Command::UnknownKey(const char *name) {
    std::string known;
    for (const KnownKey &key : kKnownKeys) known += std::string(known.empty() ? "" : ", ") + "\"" + key.name + "\"";
    return Fail(kExitError, std::string("unknown key \"") + name + "\" (known keys: " + known + ")");
}

int Command::Path() {
    fprintf(fOut, "%s\n", fPath.c_str());
    return 0;
}

int Command::Read() {
    CFPropertyListRef root = nullptr;
    if (!Load(&root)) return kExitError;
    if (root == nullptr) return Fail(kExitError, "no settings file at " + fPath + " yet (nothing has been saved)");
    fprintf(fOut, "%s\n", CantorDefaultsFormat(root).c_str());
    CFRelease(root);
    return 0;
}

int Command::ReadKey(const char *name) {
    // Checked before the file is loaded, so a misspelt key is called unknown even when there is no
    // settings file.
    if (Find(name) == nullptr) return UnknownKey(name);
    CFPropertyListRef root = nullptr;
    if (!Load(&root)) return kExitError;
    if (root == nullptr) return Fail(kExitError, "no settings file at " + fPath + " yet (nothing has been saved)");
    CFHolder<CFStringRef> key(CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8));
    // The value is borrowed from root, so it has to be printed before root is released. Both
    // branches below run on to that release instead of returning early.
    CFPropertyListRef value = CFDictionaryGetValue((CFDictionaryRef)root, key.get());
    int status = 0;
    if (value == nullptr) {
        status = Fail(kExitError, std::string("\"") + name + "\" is not set in " + fPath);
    } else {
        fprintf(fOut, "%s\n", CantorDefaultsFormatValue(value).c_str());
    }
    CFRelease(root);
    return status;
}

// Why a write failed, in a user's words.
std::string WriteFailure(SInt32 status) {
    // Most codes are errno values, with one Core Foundation code among them; whatever has no
    // wording here falls to strerror.
    switch (status) {
        case EACCES:
        case EPERM: return "no permission";
        case EROFS: return "the file system is read-only";
        case ENOSPC:
        case EDQUOT: return "the disk is full";
        case EWOULDBLOCK: return "locked by another program; try again";
        case ELOOP: return "a symbolic link on the way is not followed";
        // The suffix is joined to the text by the compiler, so it must remain a macro for a string
        // literal.
        case EINVAL: return "it or its double-write file (" kCFDoubleWriteSuffix ") is not a regular file";
        case EMLINK: return "it has another name as well (a hard link), which is never written";
        case coreFoundationUnknownErr: return "the settings cannot be written as a property list";
        default: return strerror(status);
    }
}

int Command::Store(const KnownKey &key, CFPropertyListRef value) {
    CFHolder<CFStringRef> name(CFStringCreateWithCString(kCFAllocatorDefault, key.name, kCFStringEncodingUTF8));
    SInt32 status = CFPreferences_SetSharedAppValueWithStatus(name.get(), value, fDomain.get());
    if (status != 0) return Fail(kExitError, "could not write " + fPath + ": " + WriteFailure(status) + "; nothing was changed");
    return 0;
}

int Command::Write(const char *name, const char *type, const char *text) {
    const KnownKey *key = Find(name);
    if (key == nullptr) return UnknownKey(name);
    const bool isInt = strcmp(type, "-int") == 0;
    const bool isString = strcmp(type, "-string") == 0;
    if (!isInt && !isString) return Fail(kExitUsage, std::string("unknown value type \"") + type + "\"; use -int or -string");
    if (key->kind == kMixerValue && !isInt) return Fail(kExitError, std::string("\"") + name + "\" takes an integer: use -int");
    if (key->kind == kText && !isString) return Fail(kExitError, std::string("\"") + name + "\" takes text: use -string");

    CFHolder<CFPropertyListRef> value;
    if (isInt) {
        // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE
        // would otherwise condemn a good number.
        errno = 0;
        char *end = nullptr;
        long long number = strtoll(text, &end, 10);
        // For "12abc" end stops at the "a". Empty text leaves end on the terminator and would pass
        // as 0, hence its own test.
        if (*text == '\0' || *end != '\0' || text[0] == ' ' || errno == ERANGE) {
            return Fail(kExitError, std::string("\"") + text + "\" is not an integer");
        }
        // Tested while the number is still a long long: cast to 16 bits first, 40000 would turn
        // into -25536 and look valid.
        if (number < -32768 || number > 32767) {
            return Fail(kExitError, std::string(text) + " is outside " + name + "'s range of -32768 to 32767");
        }
        SInt16 bits = (SInt16)number;
        value.reset(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt16Type, &bits));
    } else {
        // XML 1.0 has no form for the other control characters.
        for (const char *c = text; *c != '\0'; ++c) {
            // Where char is signed, the bytes of non-ASCII UTF-8 are negative (0xC3 is -61) and
            // would count as below 0x20 without the cast.
            if ((unsigned char)*c < 0x20 && *c != '\t' && *c != '\n' && *c != '\r')
                return Fail(kExitError, "the text holds a control character, which a settings file cannot carry");
        }
        value.reset(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
        if (value.get() == nullptr) return Fail(kExitError, "the text is not valid UTF-8");
    }

    // A damaged file is reported rather than silently replaced.
    CFPropertyListRef root = nullptr;
    // Loaded only for the check, so the root is released at once; a missing file passes with a
    // null root.
    if (!Load(&root)) return kExitError;
    if (root) CFRelease(root);
    return Store(*key, value.get());
}

int Command::Delete(const char *name) {
    const KnownKey *key = Find(name);
    if (key == nullptr) return UnknownKey(name);
    CFPropertyListRef root = nullptr;
    if (!Load(&root)) return kExitError;
    if (root == nullptr) return Fail(kExitError, "no settings file at " + fPath + " yet (nothing has been saved)");
    CFHolder<CFStringRef> keyString(CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8));
    // Kept in a bool so that root can be released once, ahead of both returns.
    const bool present = CFDictionaryContainsKey((CFDictionaryRef)root, keyString.get());
    CFRelease(root);
    if (!present) return Fail(kExitError, std::string("\"") + name + "\" is not set in " + fPath);
    return Store(*key, nullptr);
}

int Command::Run(int argc, const char *const argv[]) {
    if (argc < 2) return Fail(kExitUsage, kUsage);
    const std::string verb = argv[1];
    const int operands = argc - 2;
    // Besides choosing the message, this makes the later argv indexing valid: "write KEY -int 5"
    // has argc 5, thus 3 operands, argv[2] to argv[4].
    const bool shapeOk = (verb == "path" && operands == 0) || (verb == "read" && operands <= 1) ||
                         (verb == "write" && operands == 3) || (verb == "delete" && operands == 1) ||
                         (verb == "install" && operands == 1);
    if (!shapeOk) {
        if (verb != "path" && verb != "read" && verb != "write" && verb != "delete" && verb != "install") {
            return Fail(kExitUsage, "unknown command \"" + verb + "\"; " + kUsage);
        }
        return Fail(kExitUsage, kUsage);
    }
    // Goes ahead of Locate because the installer finds and makes its folders itself.
    if (verb == "install") return CantorDefaultsInstall(argv[2], fOut, fErr);
    if (verb == "path" || verb == "read") {
        if (!Locate()) return kExitError;
        if (verb == "path") return Path();
        return operands == 0 ? Read() : ReadKey(argv[2]);
    }
    // A change that fails leaves no folder it made on the way behind.
    FolderWalkBeginNoting();
    // No return may come between the two noting calls, so the outcome is gathered in one
    // expression. If Locate fails, neither change is tried; the only verb left beside write is
    // delete.
    int status = !Locate() ? kExitError : verb == "write" ? Write(argv[2], argv[3], argv[4]) : Delete(argv[2]);
    FolderWalkEndNoting(status != 0);
    return status;
}

}  // namespace

// The streams stay the caller's and are not closed here.
int CantorDefaultsMain(int argc, const char *const argv[], FILE *out, FILE *err) {
    Command command(out, err);
    return command.Run(argc, argv);
}

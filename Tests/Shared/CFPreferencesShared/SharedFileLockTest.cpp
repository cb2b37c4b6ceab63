// The settings file is shared by processes of several accounts: locks, what
// lies at the path, full disks and concurrent writers.
#include "SettingsFolderTest.h"

#include "CFPreferences_LockedFile.h"
#include "CFPreferences_SharedAppValue.h"
#include "CFPreferences_SharedFileAccess.h"

#include <Clock/PlatformClock.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace {

const char *const kDomain = "com.velto.LockDomain";

// A flock belongs to one opening of a file, so a second descriptor in the same process competes
// with the library as another process would. The tests hold a lock through HoldLock and swap in a
// manual clock, whose list of pauses shows how often a call had to wait; only the private mount
// and the parallel writers need child processes.
class SharedFileLockTest : public SettingsDomainTest {
protected:
    SharedFileLockTest() : SettingsDomainTest(kDomain) {}
    Boolean SetString(const char *key, const std::string &value) {
        CFHolder<CFStringRef> keyString(MakeCFString(key));
        CFHolder<CFStringRef> text(MakeCFString(value));
        return CFPreferences_SetSharedAppValue(keyString.get(), text.get(), fDomain);
    }
    Boolean SetInteger(CFStringRef domain, const std::string &key, long long value) {
        CFHolder<CFStringRef> keyString(MakeCFString(key));
        CFHolder<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberLongLongType, &value));
        return CFPreferences_SetSharedAppValue(keyString.get(), number.get(), domain);
    }
    // Another holder of the file's lock (LOCK_SH or LOCK_EX): its descriptor, or -1.
    int HoldLock(int operation) {
        // Read access is enough for either kind of flock. The file has to exist already, and with
        // no LOCK_NB the call would wait for a lock held elsewhere, so tests take the lock while
        // the file is free. The caller closes the descriptor, which also releases the lock.
        int fd = open(Path().c_str(), O_RDONLY);
        if (fd >= 0 && flock(fd, operation) != 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    bool HasKey(const char *key) {
        CFHolder<CFStringRef> keyString(MakeCFString(key));
        CFHolder<CFPropertyListRef> value(CFPreferences_CopySharedAppValue(keyString.get(), fDomain));
        return (bool)value;
    }

};

std::chrono::nanoseconds Total(const std::vector<std::chrono::nanoseconds> &pauses) {
    std::chrono::nanoseconds sum{0};
    for (auto pause : pauses) sum += pause;
    return sum;
}

// ---- Bounded waits

TEST_F(SharedFileLockTest, WriterGivesUpAfterAboutTwoSecondsWhenTheFileStaysLocked) {
    ASSERT_TRUE(SetString("Kept", "before"));
    const std::string before = ReadFile(Path());
    int holder = HoldLock(LOCK_SH);  // even a reader's lock keeps writers out
    ASSERT_GE(holder, 0);

    Platform::ManualClock clock;
    {
        Platform::ScopedClock scoped(clock);
        EXPECT_FALSE(SetString("Kept", "after"));
    }
    auto pauses = clock.Pauses();
    EXPECT_EQ(pauses.size(), (size_t)kCFPropertyFileLockAttempts);
    // The integer division gives pauses of 16,666,666 ns. With the tolerance of 0.01 s below, only
    // a count of 120 fits: 119 make 1.983 s and 121 make 2.017 s.
    for (auto pause : pauses) EXPECT_EQ(pause, std::chrono::nanoseconds(1000000000LL / 60)) << "one tick";
    EXPECT_NEAR(std::chrono::duration<double>(Total(pauses)).count(), 2.0, 0.01);
    close(holder);
    EXPECT_EQ(ReadFile(Path()), before);
}

// Any account that can read the file can hold its lock: after the bounded
// wait, readers read without it, the single value and the whole file alike.
TEST_F(SharedFileLockTest, AHeldLockNeitherStopsNorEmptiesAReader) {
    ASSERT_TRUE(SetString("Kept", "value"));
    int holder = HoldLock(LOCK_EX);
    ASSERT_GE(holder, 0);
    Platform::ManualClock clock;
    {
        Platform::ScopedClock scoped(clock);
        EXPECT_TRUE(HasKey("Kept"));
        CFHolder<CFMutableDictionaryRef> all(CFPreferences_CopySharedPrefsDictionary(fDomain));
        ASSERT_TRUE(all);
        // An empty dictionary here would look like a file without settings, and a caller that
        // added a key and saved it would wipe the rest.
        EXPECT_EQ(CFDictionaryGetCount(all.get()), 1);
    }
    EXPECT_EQ(clock.Pauses().size(), 2u * kCFPropertyFileLockAttempts) << "one bounded wait each, no more";
    close(holder);
}

TEST_F(SharedFileLockTest, ReadersShareTheFileWithoutWaiting) {
    ASSERT_TRUE(SetString("Kept", "value"));
    int holder = HoldLock(LOCK_SH);
    ASSERT_GE(holder, 0);
    Platform::ManualClock clock;
    {
        Platform::ScopedClock scoped(clock);
        EXPECT_TRUE(HasKey("Kept"));
    }
    // Shared locks go together, so the reader gets its own at the first try; had it asked for an
    // exclusive one, it would have paused.
    EXPECT_TRUE(clock.Pauses().empty());
    close(holder);
}

TEST_F(SharedFileLockTest, WriterTakesTheFileAsSoonAsItIsFree) {
    ASSERT_TRUE(SetString("Kept", "before"));
    int holder = HoldLock(LOCK_EX);
    ASSERT_GE(holder, 0);
    // A clock whose third pause frees the file.
    struct ReleasingClock : Platform::ManualClock {
        int fd = -1;
        int count = 0;
        void SleepFor(std::chrono::nanoseconds duration) override {
            ManualClock::SleepFor(duration);
            if (++count == 3) flock(fd, LOCK_UN);
        }
    } clock;
    clock.fd = holder;
    {
        Platform::ScopedClock scoped(clock);
        EXPECT_TRUE(SetString("Kept", "after"));
    }
    // The tries before the first, second and third pause fail, and the one after the third
    // succeeds.
    EXPECT_EQ(clock.Pauses().size(), 3u);
    close(holder);
    CFHolder<CFPropertyListRef> value(CFPreferences_CopySharedAppValue(CFSTR("Kept"), fDomain));
    EXPECT_EQ(ToString(value.get()), "after");
}

// A writer that created the file and failed removes it while others wait for
// it: a reader then finds no file (not an empty, damaged one), and a writer
// makes a new file rather than filling the removed one.
TEST_F(SharedFileLockTest, WaitersOnAFileItsFailedCreatorRemovesSeeItGone) {
    const std::vector<std::pair<const char *, std::function<void()>>> waiters = {
        {"reader",
         [&] {
             CFHolder<CFURLRef> url(CFPreferences_CopySharedCFURLRef(fDomain));
             SInt32 status = 0;
             EXPECT_EQ(CFProperty_CreateFromXMLFileWithStatus(url.get(), kCFPropertyListImmutable, &status), nullptr);
             EXPECT_EQ(status, ENOENT);
         }},
        {"writer",
         [&] {
             EXPECT_TRUE(SetString("Kept", "value"));
             // Success alone proves little: text written to the unlinked file would vanish with
             // it. Reading by path shows that a new file took its place.
             EXPECT_TRUE(HasKey("Kept"));
         }},
    };
    for (const auto &[name, wait] : waiters) {
        unlink(Path().c_str());
        // An empty file under an exclusive lock looks like one whose creator has not yet written
        // anything. The unlink before it clears what an earlier round left.
        WriteFile(Path(), "");
        int creator = HoldLock(LOCK_EX);
        ASSERT_GE(creator, 0);
        struct RemovingClock : Platform::ManualClock {
            std::string path;
            int fd = -1;
            void SleepFor(std::chrono::nanoseconds duration) override {
                ManualClock::SleepFor(duration);
                // The removal happens once: a second pause would otherwise delete the file the
                // waiting writer has just made.
                if (fd < 0) return;
                // Unlinked before the close, because closing releases the lock; the other way
                // round a waiter could lock the file while it still had its name.
                unlink(path.c_str());
                close(fd);
                fd = -1;
            }
        } clock;
        clock.path = Path();
        clock.fd = creator;
        {
            Platform::ScopedClock scoped(clock);
            SCOPED_TRACE(name);
            wait();
        }
        EXPECT_EQ(clock.Pauses().size(), 1u) << name;
    }
}

// ---- What lies at the path

TEST_F(SharedFileLockTest, FifoAtThePathIsUnusableAndNobodyBlocksOnIt) {
    MakeParentFolders(Path());
    ASSERT_EQ(mkfifo(Path().c_str(), 0666), 0);
    // A plain open of a FIFO for reading waits until someone opens it for writing. No one does
    // here, so a reader that opened it that way would hang the test instead of failing it.
    EXPECT_FALSE(HasKey("Anything"));
    CFHolder<CFMutableDictionaryRef> all(CFPreferences_CopySharedPrefsDictionary(fDomain));
    ASSERT_TRUE(all);
    EXPECT_EQ(CFDictionaryGetCount(all.get()), 0);
    EXPECT_FALSE(SetString("Key", "value"));
    struct stat st;
    ASSERT_EQ(lstat(Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the writer replaces nothing it cannot rewrite in place";
}

TEST_F(SharedFileLockTest, SymbolicLinkAtThePathIsNotFollowed) {
    const std::string target = Root() + "/elsewhere.plist";
    WriteFile(target,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Kept</key><string>target</string>"
              "</dict></plist>\n");
    const std::string before = ReadFile(target);
    MakeParentFolders(Path());
    ASSERT_EQ(symlink(target.c_str(), Path().c_str()), 0);

    EXPECT_FALSE(HasKey("Kept"));
    EXPECT_FALSE(SetString("Kept", "written"));
    EXPECT_EQ(ReadFile(target), before);
    CFHolder<CFURLRef> url(CFPreferences_CopySharedCFURLRef(fDomain));
    SInt32 status = 0;
    EXPECT_EQ(CFProperty_CreateFromXMLFileWithStatus(url.get(), kCFPropertyListImmutable, &status), nullptr);
    EXPECT_EQ(status, ELOOP);
}

TEST_F(SharedFileLockTest, AFileWithAnotherNameIsReadButNeverWritten) {
    const std::string other = Root() + "/elsewhere.plist";
    WriteFile(other,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Kept</key><string>other</string>"
              "</dict></plist>\n");
    const std::string before = ReadFile(other);
    MakeParentFolders(Path());
    // A hard link is a regular file, so only its link count, 2 here, shows that it has another
    // name. Rewriting it in place would change the content under that name too, whereas reading
    // alters nothing.
    ASSERT_EQ(link(other.c_str(), Path().c_str()), 0);
    EXPECT_TRUE(HasKey("Kept"));
    EXPECT_FALSE(SetString("Kept", "written"));
    EXPECT_EQ(ReadFile(other), before);
}

// Whoever could write the shared folder could swap the preferences folder for
// a link to a folder elsewhere, which root would then read and write.
TEST_F(SharedFileLockTest, PreferencesFolderLinkOfAnotherAccountIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another account";
    const std::string elsewhere = Root() + "/elsewhere";
    WriteFile(elsewhere + "/" + kDomain + ".plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Kept</key><string>target</string>"
              "</dict></plist>\n");
    const std::string before = ReadFile(elsewhere + "/" + kDomain + ".plist");
    MakeParentFolders(SharedFolder() + "/x");
    const std::string folder = SharedFolder() + "/.config";
    // Alone, and within one call's scope, whose accesses open the file below
    // the shared folder found at its first access.
    for (bool scoped : {false, true}) {
        // Puts back the open mode that the round before narrowed to 01755; the unlink after it
        // removes that round's link, and has nothing to remove in the first round.
        ASSERT_EQ(chmod(SharedFolder().c_str(), 01777), 0);
        unlink(folder.c_str());
        ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
        EXPECT_FALSE(HasKey("Kept")) << "not even root's own link in the shared folder, which every account may write";
        ASSERT_EQ(chmod(SharedFolder().c_str(), 01755), 0);
        // The scope begins after the mode change, so its first access finds the folder as only
        // root may write it.
        if (scoped) CFPreferences_BeginSharedAccessScope();
        EXPECT_TRUE(HasKey("Kept")) << "root's own link in a folder only root may write is followed";
        // lchown changes the owner of the link itself; chown would follow it and change the target
        // folder.
        ASSERT_EQ(lchown(folder.c_str(), 65534, 65534), 0);
        // (The write first: within a scope a read after a write reads anew.)
        EXPECT_FALSE(SetString("Kept", "written")) << scoped;
        EXPECT_FALSE(HasKey("Kept")) << scoped;
        EXPECT_EQ(ReadFile(elsewhere + "/" + kDomain + ".plist"), before);
        CFHolder<CFURLRef> url(CFPreferences_CopySharedCFURLRef(fDomain));
        SInt32 status = 0;
        EXPECT_EQ(CFProperty_CreateFromXMLFileWithStatus(url.get(), kCFPropertyListImmutable, &status), nullptr);
        // The file behind the link is an ordinary one. The status tells of the link in the folder
        // part of the path, and is the same inside a scope, where the folder has already been
        // accepted once.
        EXPECT_EQ(status, ELOOP) << scoped;
        if (scoped) CFPreferences_EndSharedAccessScope();
    }
}

TEST_F(SharedFileLockTest, FolderAtThePathIsUnusable) {
    MakeParentFolders(Path() + "/inside");
    EXPECT_FALSE(HasKey("Kept"));
    EXPECT_FALSE(SetString("Kept", "written"));
    CFHolder<CFURLRef> url(CFPreferences_CopySharedCFURLRef(fDomain));
    SInt32 status = 0;
    EXPECT_EQ(CFProperty_CreateFromXMLFileWithStatus(url.get(), kCFPropertyListImmutable, &status), nullptr);
    // Opening a folder for reading succeeds on Linux and reading from it fails with EISDIR, so
    // EINVAL is the reader's own answer.
    EXPECT_EQ(status, EINVAL);
}

// A valid property list of exactly `size` bytes.
std::string PlistOfSize(size_t size) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Kept</key><string>";
    const std::string tail = "</string></dict></plist>\n";
    // Head and tail take 89 and 25 bytes, so a size of 200 gives 86 letters. The size must be at
    // least 114, as the unsigned subtraction would wrap below that.
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(SharedFileLockTest, FilesUpToOneMebibyteAreReadLargerOnesAreNot) {
    WriteFile(Path(), PlistOfSize(kCFPropertyFileMaxSize));
    EXPECT_TRUE(HasKey("Kept"));
    // One byte more and still well formed, so nothing but the size can be the reason for the
    // refusal.
    WriteFile(Path(), PlistOfSize(kCFPropertyFileMaxSize + 1));
    EXPECT_FALSE(HasKey("Kept"));
    CFHolder<CFURLRef> url(CFPreferences_CopySharedCFURLRef(fDomain));
    SInt32 status = 0;
    EXPECT_EQ(CFProperty_CreateFromXMLFileWithStatus(url.get(), kCFPropertyListImmutable, &status), nullptr);
    EXPECT_EQ(status, EFBIG);
    // Like any unreadable file, the next write replaces it.
    EXPECT_TRUE(SetString("Fresh", "value"));
    EXPECT_TRUE(HasKey("Fresh"));
    EXPECT_FALSE(HasKey("Kept"));
    EXPECT_LT(ReadFile(Path()).size(), 1000u);
}

// Small files are read into a fixed buffer and larger ones grow past it: every
// byte arrives, around each step of the growth.
TEST_F(SharedFileLockTest, EveryByteIsReadWhateverTheSize) {
    for (size_t size : {1, 4095, 4096, 4097, 16384, 16385, 70000}) {
        std::string content(size, '\0');
        // Steps of 7 through 26 letters give a, h, o, v, c and so on, repeating after 26 bytes. As
        // 4096 is no multiple of 26 (it leaves 14), a block of that size lost or read twice shifts
        // the letters and shows up in the comparison.
        for (size_t i = 0; i < size; i++) content[i] = (char)('a' + i * 7 % 26);
        WriteFile(Path(), content);
        CFDataRef data = nullptr;
        // Reads bytes without parsing them, so the content need not be a property list. AT_FDCWD
        // has the path opened as a plain open would, and the returned data belongs to the caller.
        ASSERT_EQ(CFProperty_ReadFileLocked(AT_FDCWD, Path().c_str(), &data), 0) << size;
        CFHolder<CFDataRef> held(data);
        EXPECT_EQ(std::string((const char *)CFDataGetBytePtr(data), (size_t)CFDataGetLength(data)), content) << size;
    }
}

// An empty file is one whose first write never got as far as its content (a
// writer killed right after making it): no file yet, not a damaged one.
TEST_F(SharedFileLockTest, AnEmptyFileIsNoFileYet) {
    WriteFile(Path(), "");
    CFDataRef data = nullptr;
    EXPECT_EQ(CFProperty_ReadFileLocked(AT_FDCWD, Path().c_str(), &data), ENOENT);
    EXPECT_EQ(data, nullptr);
}

TEST_F(SharedFileLockTest, WriterNeverProducesAFileReadersWouldRefuse) {
    ASSERT_TRUE(SetString("Kept", "value"));
    const std::string before = ReadFile(Path());
    // The text alone has the size of the limit and the XML around it goes beyond. The refusal has
    // to come before the file is touched, or the old content would be lost.
    EXPECT_FALSE(SetString("Huge", std::string(kCFPropertyFileMaxSize, 'h')));
    EXPECT_EQ(ReadFile(Path()), before);
}

// ---- Full disk

TEST_F(SharedFileLockTest, FullDiskLeavesThePreviousContentIntact) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const std::string mountPoint = SharedFolder();
    MakeParentFolders(mountPoint + "/x");
    int status = RunInChild([&] {
        // The mount lives in a namespace of the child's own and goes away with it, so the test has
        // nothing to unmount.
        if (unshare(CLONE_NEWNS) != 0) return false;
        // Without this, a root mounted as shared would pass the tmpfs mount on to the parent's
        // namespace.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k,mode=1777") != 0) return false;
        if (!SetString("Kept", "before")) return false;
        const std::string before = ReadFile(Path());
        // Fill the small disk to the last block.
        int filler = open((mountPoint + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        std::string block(4096, 'f');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        while (write(filler, "f", 1) > 0) {
        }
        close(filler);
        // A text of 64 KiB would fit on an empty disk of 256 KiB, so it is the filler that makes
        // the write fail. A writer that cut the file before it was sure of the space would lose
        // the old content.
        bool refused = !SetString("Kept", std::string(64 * 1024, 'a'));
        bool intact = ReadFile(Path()) == before;
        return refused && intact;
    });
    if (status == -1 || status == 1) {
        // Distinguish an environment without mount rights from a real failure.
        int canMount = RunInChild([&] {
            return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") == 0;
        });
        if (canMount != 0) GTEST_SKIP() << "this machine gives no private tmpfs mounts";
    }
    EXPECT_EQ(status, 0);
}

// ---- Several processes at once

TEST_F(SharedFileLockTest, ConcurrentWritersOfDifferentKeysLoseNone) {
    const int kWriters = 6;
    const int kKeysEach = 15;
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; writer++) {
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int key = 0; key < kKeysEach; key++) {
                // The write stands before ok, so one failure does not keep the remaining keys from
                // being tried.
                ok = SetInteger(fDomain, "Writer " + std::to_string(writer) + " Key " + std::to_string(key), key) && ok;
            }
            // _exit ends the child without exit handlers and without returning into the test
            // runner, which would go on to run the remaining tests a second time.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "every write succeeded";
    }
    CFHolder<CFMutableDictionaryRef> all(CFPreferences_CopySharedPrefsDictionary(fDomain));
    ASSERT_TRUE(all);
    // 6 writers with 15 keys each make 90. Were the lock not held from load to save, two writers
    // could start from the same content and the later save would drop the other's key.
    EXPECT_EQ(CFDictionaryGetCount(all.get()), kWriters * kKeysEach);
    for (int writer = 0; writer < kWriters; writer++) {
        for (int key = 0; key < kKeysEach; key++) {
            CFHolder<CFStringRef> name(MakeCFString("Writer " + std::to_string(writer) + " Key " + std::to_string(key)));
            EXPECT_EQ(ToInteger(CFDictionaryGetValue(all.get(), name.get())), key) << ToString(name.get());
        }
    }
}

TEST_F(SharedFileLockTest, ReaderNeverSeesATornFile) {
    // The writer alternates a large and a small file; each holds a generation
    // twice, so a reader can tell a whole file from a mixed or cut one.
    ASSERT_TRUE(SetInteger(fDomain, "Generation", 0));
    // Both keys exist before the writer starts, so a read without them counts as torn and not as
    // too early.
    ASSERT_TRUE(SetInteger(fDomain, "Generation Again", 0));
    fflush(nullptr);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a failed test
        // Runs until it is killed. Odd generations carry 120000 letters of padding and even ones
        // 10: generation 1 writes the letter b, generation 2 the letter c, so the file keeps
        // growing and shrinking.
        for (long long generation = 1;; generation++) {
            CFMutableDictionaryRef dictionary =
                CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            CFNumberRef number = CFNumberCreate(nullptr, kCFNumberLongLongType, &generation);
            CFDictionarySetValue(dictionary, CFSTR("Generation"), number);
            CFStringRef padding = MakeCFString(std::string(generation % 2 ? 120000 : 10, 'a' + generation % 26));
            CFDictionarySetValue(dictionary, CFSTR("Padding"), padding);
            CFDictionarySetValue(dictionary, CFSTR("Generation Again"), number);
            CFPreferences_SetSharedPrefsDictionary(dictionary, fDomain);
            CFRelease(padding);
            CFRelease(number);
            CFRelease(dictionary);
            usleep(1000);  // leave the reader room; overlaps still happen
        }
    }
    int torn = 0;
    long long lastSeen = 0;
    int advanced = 0;
    // Read until the writer has been through enough generations to overlap
    // reads with growing and shrinking writes.
    int reads = 0;
    // At least 600 reads, then more until ten steps forward have been seen, with 20000 as the end,
    // so that a stalled writer leads to a failed check and not to an endless loop.
    for (; reads < 20000 && (reads < 600 || advanced < 10); reads++) {
        CFMutableDictionaryRef all = CFPreferences_CopySharedPrefsDictionary(fDomain);
        long long first = ToInteger(CFDictionaryGetValue(all, CFSTR("Generation")));
        long long second = ToInteger(CFDictionaryGetValue(all, CFSTR("Generation Again")));
        // Two missing keys would give the same number and compare equal; the test for a negative
        // one catches the empty dictionary that a damaged file reads as.
        if (first < 0 || first != second) torn++;
        if (first > lastSeen) {
            lastSeen = first;
            advanced++;
        }
        CFRelease(all);
    }
    kill(writer, SIGKILL);
    // Waits for the child's end, so that it no longer writes when the fixture clears up.
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_GE(advanced, 10) << "the reads overlapped the writes";
}

}  // namespace

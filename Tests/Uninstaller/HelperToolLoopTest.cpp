// The helper tool's command loop run for real: as root, as nobody, and
// through the self-repair leg (test authority build of the tool).
#include "HelperToolTestSupport.h"

#include <MoreSecurityInternal.h>
#include <UninstallerHelperCommand.h>
#include <MoreUNIX.h>
#include <Security/TestAuthority.h>

#include <grp.h>

#include <functional>

#include <thread>

using namespace HelperToolTest;

namespace {

// Runs real copies of the helper tool and checks what is visible from outside: exit status,
// response, standard error and the files left on disk. This fixture supplies the test installation
// and a folder for the copies, and SelfRepairTest adds a folder of the unprivileged account in
// which a copy is to be repaired. Request and RunProgram go through a client or a command line,
// RunSelfRepairLeg forks a child that plays the first instance, and Invoke speaks to the tool
// directly over a socket.
class HelperToolLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A tool that refuses early closes its channel, and writing to it must give an error
        // instead of ending the test process.
        IgnoreSIGPIPE();
        std::string why;
        if (!EnsureTestInstall(why)) GTEST_SKIP() << why;
    }
    SharedDir fDir;
};

TEST_F(HelperToolLoopTest, ARootRunServesTheRequestWithoutRepairingItself) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    struct stat before = StatOf(tool);
    Outcome o = Request(tool, kRoot, {"PruneMIDI=" + InstalledPruneMIDI(), "PruneLoginItem=" + InstalledPruneLoginItem()},
                        {{"CANTOR_TEST_AUTHORITY", "allow"}});
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(o.result, 0) << Describe(o);
    EXPECT_NE(o.log.find("test-uninstall: uid=0"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("PruneMIDI: no Cantor MIDI devices"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("PruneLoginItem:"), std::string::npos) << o.log;
    EXPECT_EQ(o.err.find("Calling AEWP"), std::string::npos) << o.err;
    // The root log is kept beside the bundle, root's (runs beside this one write it too).
    struct stat logFile = StatOf(UninstallerHelperLogPath());
    EXPECT_EQ(logFile.st_uid, 0u);
    EXPECT_EQ(logFile.st_mode & 07777, 0644u);
    EXPECT_NE(ReadFile(UninstallerHelperLogPath()).find("test-uninstall: done"), std::string::npos);
    struct stat after = StatOf(tool);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(HelperToolLoopTest, AClientWithoutStandardInputIsServed) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    // The shell takes the first word after its script as $0 and the rest as $@, then starts the
    // client with descriptor 0 closed. The next descriptor opened there gets number 0, which must
    // not upset the exchange.
    Outcome o = RunProgram({"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-", Client(), tool, "CommandPath=" + InstalledScript()}, kRoot,
                           {{"CANTOR_TEST_AUTHORITY", "allow"}});
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(o.result, 0) << Describe(o);
    EXPECT_NE(o.log.find("test-uninstall: uid=0"), std::string::npos) << o.log;
}

TEST_F(HelperToolLoopTest, TheScriptRunsWithACleanEnvironmentAsFullRoot) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    // Three variables are planted in the client's environment. The script writes its own
    // environment to the log, so a name missing there was not passed on.
    Outcome o = Request(tool, kRoot, {}, {{"CANTOR_TEST_AUTHORITY", "allow"}, {"LD_LIBRARY_PATH", "/tmp"}, {"IFS", "x"}});
    EXPECT_EQ(o.result, 0) << Describe(o);
    EXPECT_EQ(o.log.find("LD_LIBRARY_PATH"), std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("IFS"), std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("CANTOR_TEST_AUTHORITY"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("env PATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << o.log;
}

TEST_F(HelperToolLoopTest, DeniedAndCancelledChecksAnswerInsideTheResponse) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    const std::pair<const char *, int> cases[] = {{"deny", kMoreSecAuthDeniedErr}, {"cancel", kMoreSecUserCancelledErr}};
    for (auto [decision, result] : cases) {
        SCOPED_TRACE(decision);
        Outcome o = Request(tool, kRoot, {}, {{"CANTOR_TEST_AUTHORITY", decision}});
        // A refusal is still a completed exchange: status stays 0 and the refusal travels as the
        // result in the response.
        EXPECT_EQ(o.status, 0) << Describe(o);
        EXPECT_EQ(o.result, result) << Describe(o);
        EXPECT_EQ(o.log.find("test-uninstall:"), std::string::npos) << o.log;
        EXPECT_NE(o.log.find("UninstallerHelper: refused"), std::string::npos) << o.log;
    }
}

TEST_F(HelperToolLoopTest, RequestsNamingAnythingButTheInstalledFilesAreRefused) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    // Paths must be spelled exactly as installed: a trailing slash or a detour through ".." is
    // refused although it leads towards the right file. An installed file under the wrong key and
    // an unknown key are refused too.
    const std::vector<std::string> cases[] = {
        {"CommandPath=/bin/sh"},
        {"CommandPath=" + InstalledScript() + "/"},
        {"CommandPath=" + AppDir() + "/Contents/Resources/../Resources/uninstall.ss"},
        {"PruneMIDI=/bin/sh"},
        {"PruneLoginItem=" + InstalledPruneMIDI()},
        {"Extra=1"},
    };
    for (const auto &extra : cases) {
        SCOPED_TRACE(extra[0]);
        Outcome o = Request(tool, kRoot, extra, {{"CANTOR_TEST_AUTHORITY", "allow"}});
        EXPECT_EQ(o.status, 0) << Describe(o);
        EXPECT_EQ(o.result, paramErr) << Describe(o);
        // The request is checked before the authority is consulted, so a bad one never leads to a
        // question.
        EXPECT_EQ(o.err.find("test authority:"), std::string::npos) << "refused before asking: " << o.err;
        EXPECT_EQ(o.log.find("test-uninstall:"), std::string::npos) << o.log;
    }
}

// The self-repair leg with a child of this process as the first instance:
// real user id `caller`, effective root (the test authority starts a
// privileged tool only for root), so the template started as root repairs
// for that account. Answers the leg's status, the response's command result
// and log, and everything written on standard error.
struct LegRun {
    // Stays -1 when the child could not report, for example when a pipe failed or an early step
    // ended it.
    OSStatus status = -1;
    // Stays -1 when no response could be read, which keeps a failed leg apart from a command that
    // answered 0.
    OSStatus result = -1;
    std::string log, errors;
};
LegRun RunSelfRepairLeg(const std::string &templatePath, const std::string &copy, uid_t caller) {
    int report[2], errors[2];
    LegRun run;
    if (pipe(report) != 0 || pipe(errors) != 0) return run;
    pid_t child = fork();
    if (child == 0) {
        dup2(errors[1], STDERR_FILENO);
        if (setresuid(caller, 0, 0) != 0) _exit(9);
        Platform::Security::SetTestAuthorityDecision(Platform::Security::TestDecision::Allow);
        AuthorizationRef auth = nullptr;
        if (AuthorizationCreate(nullptr, nullptr, 0, &auth) != 0) _exit(8);
        auto [client, toolSide] = SocketPair();
        CFHolder<CFMutableDictionaryRef> request(NewDict());
        SetString(request.get(), CFSTR("CommandPath"), InstalledScript());
        // The request fits the socket's buffer: it waits there, ended, for the relay.
        if (WriteDictionaryToDescriptor(request.get(), client) != 0 || shutdown(client, SHUT_WR) != 0) _exit(7);
        OSStatus status = ExecuteSelfInPrivilegedSelfRepairMode(toolSide, toolSide, auth, templatePath.empty() ? nullptr : templatePath.c_str(),
                                                                copy.c_str());
        close(toolSide);
        CFDictionaryRef response = nullptr;
        std::string text = std::to_string(status) + "\n";
        if (status == 0 && CopyDictionaryTranslatingDescriptors(client, &response) == 0) {
            text += std::to_string(MoreSecGetErrorFromResponse(response)) + "\n" + StringFor(response, CFSTR("VEUninstallLog"));
        }
        _exit(write(report[1], text.data(), text.size()) == (ssize_t)text.size() ? 0 : 1);
    }
    close(report[1]);
    close(errors[1]);
    std::thread drain([&] { run.errors = ReadAll(errors[0]); });
    std::string text = ReadAll(report[0]);
    drain.join();
    waitpid(child, nullptr, 0);
    size_t first = text.find('\n'), second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (first != std::string::npos) run.status = atoi(text.c_str());
    if (second != std::string::npos) {
        run.result = atoi(text.c_str() + first + 1);
        run.log = text.substr(second + 1);
    }
    return run;
}

// Adds a folder owned by the unprivileged account, where the copy to be repaired lives, and
// another in which planted programs leave a marker if they run. The template is the installed,
// protected program that the repair starts from.
class SelfRepairTest : public HelperToolLoopTest {
protected:
    void SetUp() override {
        HelperToolLoopTest::SetUp();
        // A skip inside the base SetUp only returns from that call, so it has to be checked again
        // here before the installation is used.
        if (IsSkipped()) return;
        fTemplate = InstalledTemplate(HELPER_TEST_AUTHORITY);
        // Just the path. Each test decides what, if anything, lies there before the leg runs.
        fCopy = fUserDir / "UninstallerHelper";
        // Both folders go to the unprivileged account: the repair accepts a copy only in the
        // caller's own folder, and a planted program must be able to leave its marker whichever
        // account runs it.
        for (const std::string &dir : {fUserDir.path(), fMarkers.path()}) {
            ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
            chmod(dir.c_str(), 0755);
        }
    }
    // The copy is root's, set-user-ID, the template's bytes and times.
    void ExpectRepaired() {
        struct stat sb, templ = StatOf(fTemplate);
        // lstat does not follow links, so a link left at the path would fail the mode check below.
        ASSERT_EQ(lstat(fCopy.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_uid, 0u);
        EXPECT_EQ(sb.st_gid, kNobody);  // the copy's group, or its folder's
        // 0x896D is octal 104555: a regular file, set-user-ID, readable and executable for all and
        // writable for none.
        EXPECT_EQ(sb.st_mode & 0xFFFF, 0x896Du);
        EXPECT_EQ(sb.st_mtim.tv_sec, templ.st_mtim.tv_sec);
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print two whole programs.
        EXPECT_TRUE(ReadFile(fCopy) == ReadFile(fTemplate)) << "the repaired copy holds other bytes than the template";
    }
    std::vector<std::string> Markers() {
        std::vector<std::string> names;
        for (auto &entry : std::filesystem::directory_iterator(fMarkers.path())) names.push_back(entry.path().filename());
        return names;
    }
    TempDir fUserDir, fMarkers;
    std::string fTemplate, fCopy;
};

// The channel's peer here is root's process, not the caller: the right is
// refused, so the copy is never placed, though the leg answers as before.
TEST_F(SelfRepairTest, ACallerWithoutTheRightGetsItsAnswerButNoRepairedCopy) {
    CopyTool(fUserDir.path(), HELPER_TEST_AUTHORITY, kNobody, 0755);
    struct stat before = StatOf(fCopy);
    LegRun run = RunSelfRepairLeg(fTemplate, fCopy, kNobody);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(run.errors.find("MoreSecurity: Calling AEWP\n"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("test authority: launch " + fTemplate + " as root"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("MoreSecurity: no repaired copy: the requester does not hold the right com.velto.cantor.uninstall"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(run.result, kMoreSecAuthDeniedErr) << run.errors;
    struct stat after = StatOf(fCopy);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(after.st_mode & 07777, 0755u);
}

TEST_F(SelfRepairTest, ARootFirstInstanceGetsItsCopyServedAndRepaired) {
    // Here the caller is root, and so is the channel's peer. The right is therefore granted, the
    // command runs with result 0, and a copy in root's own folder is accepted.
    std::string copy = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    LegRun run = RunSelfRepairLeg(fTemplate, copy, kRoot);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.result, 0) << run.errors;
    EXPECT_NE(run.log.find("test-uninstall: uid=0"), std::string::npos) << run.log;
    EXPECT_EQ(StatOf(copy).st_mode & 0xFFFF, 0x896Du);
}

// Whatever the copy's owner puts at the copy's path before or during the
// leg, root runs only the template, and what root leaves there is the template.
// The caller is root (the test authority grants the right only to a channel
// whose peer is the caller), in a folder of root's where nobody's things lie.
TEST_F(SelfRepairTest, WhateverIsAtTheCopysPathRootNeverRunsIt) {
    ASSERT_EQ(chown(fUserDir.path().c_str(), kRoot, kNobody), 0);
    std::string victim = fDir / "root-file";
    struct Case {
        const char *name;
        std::function<void()> plant;
        std::function<void()> meddle;  // after the leg (through what was planted)
    };
    int held = -1;
    const Case cases[] = {
        {"the attacker's program", [&] { WriteMarker(fCopy, fMarkers.path(), kNobody); }, [] {}},
        {"a link to a file of root's",
         [&] {
             WriteFile(victim, "root's\n", 0644);
             ASSERT_EQ(symlink(victim.c_str(), fCopy.c_str()), 0);
             lchown(fCopy.c_str(), kNobody, kNobody);
         },
         [&] {
             EXPECT_EQ(ReadFile(victim), "root's\n");
             EXPECT_EQ(StatOf(victim).st_mode & 07777, 0644u);
         }},
        {"a copy the attacker holds open to write",
         [&] {
             CopyTool(fUserDir.path(), HELPER_TEST_AUTHORITY, kNobody, 0755);
             held = open(fCopy.c_str(), O_WRONLY);
         },
         [&] {
             ASSERT_EQ(pwrite(held, "#!/bin/sh\n", 10, 0), 10);
             close(held);
         }},
        {"nothing", [] {}, [] {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(fCopy.c_str());
        c.plant();
        LegRun run = RunSelfRepairLeg(fTemplate, fCopy, kRoot);
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.result, 0) << run.errors;
        c.meddle();
        ExpectRepaired();
        EXPECT_EQ(Markers(), std::vector<std::string>{}) << run.errors;
    }
}

// As root, the caller whose rights the test authority grants: a copy
// outside root's own folders is refused.
TEST_F(SelfRepairTest, ACopyOutsideTheCallersOwnFolderOrAnUnprotectedTemplateIsRefused) {
    std::string rootCopy = fDir / "UninstallerHelper";
    std::string link = fDir / "elsewhere";
    ASSERT_EQ(symlink(fUserDir.path().c_str(), link.c_str()), 0);
    std::string unprotected = fUserDir / "template";
    WriteFile(unprotected, ReadFile(fTemplate), 0755);
    struct Case {
        const char *name;
        std::string templatePath, copy;
        bool asks;  // whether root is asked for at all
    };
    const Case cases[] = {
        {"a folder of another account's", fTemplate, fCopy, true},
        {"a link to a folder of another account's", fTemplate, link + "/UninstallerHelper", true},
        {"a relative path", fTemplate, "UninstallerHelper", true},
        {"a template another account can change", unprotected, rootCopy, false},
        {"a template that is not installed", fDir / "missing", rootCopy, false},
        {"no template named", "", rootCopy, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LegRun run = RunSelfRepairLeg(c.templatePath, c.copy, kRoot);
        EXPECT_EQ(run.status, kMoreSecToolFailedErr) << run.errors;
        EXPECT_EQ(run.errors.find("MoreSecurity: Calling AEWP") != std::string::npos, c.asks) << run.errors;
        EXPECT_NE(run.errors.find("refused"), std::string::npos) << run.errors;
        EXPECT_FALSE(std::filesystem::exists(rootCopy));
        EXPECT_FALSE(std::filesystem::exists(fCopy));
    }
    // Nothing was left in the other account's folder, not even a half-made copy.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fUserDir.path()), {}), 1);
}

// Started as root by the launcher, a program that another account could have
// changed does not spread itself as a set-user-ID root copy.
TEST_F(SelfRepairTest, AnUnprotectedProgramStartedAsRootPlacesNoCopy) {
    std::string unprotected = CopyTool(fUserDir.path(), HELPER_TEST_AUTHORITY, kNobody, 0755);
    struct stat before = StatOf(unprotected);
    // The environment imitates a start by the launcher for the unprivileged caller, so the run
    // gets past the missing-launcher refusal and reaches the check of the program file.
    Outcome o = RunProgram({unprotected, "--self-repair"}, kRoot,
                           {{"CANTOR_TEST_AUTHORITY", "allow"}, {"CANTOR_TEST_AUTHORITY_LAUNCHED", "1"},
                            {"CANTOR_TEST_AUTHORITY_CALLER", std::to_string(kNobody)}});
    EXPECT_EQ(o.exitStatus, 4) << Describe(o);  // 5364
    EXPECT_NE(o.err.find("refused to repair from an unprotected program"), std::string::npos) << Describe(o);
    struct stat after = StatOf(unprotected);
    // An unchanged inode shows that the file was not swapped for a new one. Owner and mode below
    // show that it was not altered in place either.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(after.st_mode & 07777, 0755u);
}

// Runs the tool with a second argument on a socket and reads what it wrote.
struct Invocation {
    // The tool's own exit code, or -1 if a signal ended it. 98 means it could not be started and
    // 99 that the account could not be changed.
    int exitStatus = -1;
    std::string written;
    // Kept to compare with the process ID the tool writes. exec doesn't change the ID, so the
    // forked child's number is the tool's.
    pid_t pid = 0;
};
// Gives the tool one socket as both input and output, sends nothing, and collects everything
// written until the channel closes.
Invocation Invoke(const std::string &tool, const char *argument, bool asNobody) {
    auto [mine, theirs] = SocketPair();
    Invocation result;
    pid_t child = fork();
    if (child == 0) {
        dup2(theirs, 0);
        dup2(theirs, 1);
        // Closes everything from 3 up, including the original socket numbers. It comes after dup2,
        // so 0 and 1 keep the channel open while the test's other descriptors don't reach the
        // tool.
        close_range(3, ~0U, 0);
        if (asNobody && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0))
            _exit(99);
        execl(tool.c_str(), tool.c_str(), argument, (char *)nullptr);
        _exit(98);
    }
    close(theirs);
    // The tool finds an ended request at once instead of waiting for one.
    shutdown(mine, SHUT_WR);
    char buffer[256];
    ssize_t got;
    while ((got = read(mine, buffer, sizeof buffer)) > 0) result.written.append(buffer, (size_t)got);
    close(mine);
    int status = 0;
    waitpid(child, &status, 0);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.pid = child;
    return result;
}

TEST_F(HelperToolLoopTest, SelfRepairModeWritesItsProcessIDFirstEvenWhenItRefuses) {
    // Started without a launcher there is no privileged reference: refused.
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    for (bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody ? "as nobody" : "as root");
        Invocation run = Invoke(tool, "--self-repair", asNobody);
        EXPECT_EQ(run.exitStatus, 1);  // 5361
        // Exactly the four raw bytes of the ID: after the refusal nothing more is sent, not even a
        // response.
        ASSERT_EQ(run.written.size(), 4u);
        int32_t pid;
        // The string's bytes need not be aligned for an int32_t, so they are copied.
        memcpy(&pid, run.written.data(), 4);
        EXPECT_EQ(pid, run.pid);
    }
    EXPECT_EQ(StatOf(tool).st_mode & 07777, 0755u);
}

TEST_F(HelperToolLoopTest, VariantsOfTheSelfRepairArgumentAreRefusedWith5361) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    // A longer, a shorter, a padded, an empty and an upper-case form: the argument has to match
    // exactly.
    for (const char *argument : {"--self-repairX", "--self-repai", "--self-repair ", "", "--SELF-REPAIR"}) {
        SCOPED_TRACE(argument);
        Invocation run = Invoke(tool, argument, false);
        EXPECT_EQ(run.exitStatus, 1);
        // The process ID is written only once the argument has been accepted, so here the channel
        // stays empty.
        EXPECT_EQ(run.written, "");
    }
}

TEST_F(HelperToolLoopTest, AnUnprivilegedFirstInstanceGetsTheLaunchersRefusal) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, kNobody, 0755);
    // The decision shows in the status, not in a response as in the runs by root: this copy has no
    // root rights and fails at the launcher, before the command is reached.
    const std::pair<const char *, int> cases[] = {
        {"deny", kMoreSecAuthDeniedErr},
        {"cancel", kMoreSecUserCancelledErr},
        {"allow", kMoreSecToolFailedErr},  // the test authority cannot make nobody root
    };
    for (auto [decision, status] : cases) {
        SCOPED_TRACE(decision);
        Outcome o = Request(tool, kNobody, {}, {{"CANTOR_TEST_AUTHORITY", decision}});
        EXPECT_EQ(o.status, status) << Describe(o);
        EXPECT_NE(o.err.find("MoreSecurity: Calling AEWP"), std::string::npos) << o.err;
    }
    // The failed repair leaves the copy with its first owner.
    EXPECT_EQ(StatOf(tool).st_uid, kNobody);
}

TEST_F(HelperToolLoopTest, ATestAuthorityCopyThatIsSetUIDIgnoresTheEnvironmentsDecision) {
    // Mode 04555 and owner root give the process root's rights although nobody starts it. The
    // environment then comes from a less privileged caller, so its "allow" must not count and the
    // right is denied.
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 04555);
    Outcome o = Request(tool, kNobody, {}, {{"CANTOR_TEST_AUTHORITY", "allow"}});
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(o.result, kMoreSecAuthDeniedErr) << Describe(o);
    EXPECT_EQ(o.log.find("test-uninstall:"), std::string::npos) << o.log;
}

TEST_F(HelperToolLoopTest, MoreThanOneArgumentIsRefused) {
    std::string tool = CopyTool(fDir.path(), HELPER_TEST_AUTHORITY, 0, 0755);
    // The message counts the program's own name, so two words after it make 3 arguments. A valid
    // first word does not rescue the call.
    Outcome o = RunProgram({tool, "--self-repair", "extra"}, kRoot);
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_NE(o.err.find("refused: started with 3 arguments"), std::string::npos) << o.err;
}

}  // namespace

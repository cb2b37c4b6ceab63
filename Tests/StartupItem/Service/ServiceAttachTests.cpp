// The real CantorCS against a private emulator: what it does at each attach.
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "ServiceTestSupport.h"

namespace {

using namespace CantorTest;
using namespace std::chrono_literals;

// Runs the CantorCS executable as a separate process and judges it from outside, by the emulator's
// call log and mixer state and by the process's threads, descriptors, output and exit code. A
// typical test saves values, starts the service, plugs an emulated device, waits for the restore
// to show up and only then compares. That something did not happen is checked after a later event
// has been seen handled, or after the process has exited, because an early look would prove
// nothing. The last test needs no running service and reads the information list straight from the
// executable.
class ServiceAttach : public ServiceTest {};

TEST_F(ServiceAttach, PrimaryCantorGetsTheSavedValuesThroughSelector1002) {
    // Three different values, two of them negative, so that swapped fields or a lost sign show up
    // in the mixer.
    SaveValues(5, -32, -100);
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment());
    auto id = emulator.Plug();
    ASSERT_TRUE(WaitForRestores(id)) << service.Errors();
    auto mixer = emulator.GetMixer(id);
    EXPECT_EQ(mixer.inputGain, 5);
    EXPECT_EQ(mixer.outputVolume, -32);
    EXPECT_EQ(mixer.monitorMix, -100);
    // Read before the interrupt: stopping the service adds a Close call, and the last line would
    // then no longer be the restore.
    auto calls = emulator.Calls(id, "call");
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().find("via=IOConnectMethodScalarIStructureI"), std::string::npos) << "the 32-bit era build: " << calls.back();
    EXPECT_EQ(Count(id, "reenumerate"), 0u);
    service.Interrupt();
    EXPECT_EQ(service.WaitForExit(), 0);
}

TEST_F(ServiceAttach, NoSettingsFileGivesTheDefaultsAndCreatesNoFile) {
    auto id = emulator.Plug();
    // The mixer starts with values that differ from the defaults, so the 16, 0 and -656 expected
    // below can only be there if the service sent them.
    emulator.Set(id, {"input-gain=1", "output-volume=2", "monitor-mix=3"});
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment());
    ASSERT_TRUE(WaitForRestores(id)) << "a Cantor plugged before start is reported at start";
    auto mixer = emulator.GetMixer(id);
    EXPECT_EQ(mixer.inputGain, 16);
    EXPECT_EQ(mixer.outputVolume, 0);
    EXPECT_EQ(mixer.monitorMix, -656);
    service.Interrupt();
    EXPECT_EQ(service.WaitForExit(), 0);
    // Looked at after the exit, when the service can no longer write. With the error code a
    // settings folder that does not exist gives an end iterator instead of an exception, so a
    // missing folder counts as no file.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(settingsRoot, error); !error && it != std::filesystem::end(it);
         it.increment(error))
        EXPECT_FALSE(it->is_regular_file()) << "the service never writes the settings: " << it->path();
}

TEST_F(ServiceAttach, OtherProductIdsAreIgnored) {
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment());
    // With no driver, this device would be re-enumerated if it were taken for a Cantor, as the
    // NoDriver case below is, and its call log would not stay empty.
    auto other = emulator.Plug({.product = 0x3C18, .driver = "none"});
    auto cantor = emulator.Plug();
    ASSERT_TRUE(WaitForRestores(cantor));  // reports come in order: the other one was seen first
    EXPECT_TRUE(emulator.Calls(other).empty()) << "nothing may touch another product";
}

// A Cantor whose driver is not the primary one is re-enumerated once per run.
struct NotPrimaryCase {
    // Becomes the last part of the test's name, so only letters, digits and underscores will do.
    const char *name;
    PlugOptions plug;
};
// GoogleTest finds this by argument type and prints the name in failures instead of the bytes of
// the struct.
void PrintTo(const NotPrimaryCase &c, std::ostream *os) { *os << c.name; }

class ServiceNotPrimary : public ServiceTest, public ::testing::WithParamInterface<NotPrimaryCase> {};

TEST_P(ServiceNotPrimary, IsReEnumeratedOnceAndASecondOneIsNot) {
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment());
    auto first = emulator.Plug(GetParam().plug);
    // The first device must have used up the run's one re-enumeration before the second is
    // plugged; only then does the second show that there is no other.
    ASSERT_TRUE(WaitForCalls(first, "reenumerate")) << service.Errors();
    auto second = emulator.Plug(GetParam().plug);
    // Serves as a marker: attaches are handled in order, so once this one is restored the second
    // device has been dealt with and its count of 0 means something.
    auto primary = emulator.Plug();
    ASSERT_TRUE(WaitForRestores(primary));
    EXPECT_EQ(Count(first, "reenumerate"), 1u) << "the device came back still not primary: nothing more";
    EXPECT_EQ(Count(second, "plugin-create"), 0u);
    service.Interrupt();
    EXPECT_EQ(service.WaitForExit(), 0);
}

// The two spellings pin an exact comparison of the driver type: "primary" and "PRIMARY" both count
// as not primary and lead to a re-enumeration.
INSTANTIATE_TEST_SUITE_P(Service, ServiceNotPrimary,
                         ::testing::Values(NotPrimaryCase{"NoDriver", {.driver = "none"}},
                                           NotPrimaryCase{"OtherDriver", {.driver = "other"}},
                                           NotPrimaryCase{"PrimaryInLowerCase", {.driverType = "primary"}},
                                           NotPrimaryCase{"PrimaryInCapitals", {.driverType = "PRIMARY"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// Several Cantors attached at once: each is restored at its own attach,
// through the user client below it, and no other device is touched.
TEST_F(ServiceAttach, EachOfSeveralCantorsIsRestoredOnceAtItsOwnAttach) {
    SaveValues(21, -22, 23);
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment());
    auto first = emulator.Plug({.location = 0x14100000});
    ASSERT_TRUE(WaitForRestores(first)) << service.Errors();
    // Plugged between two restorable Cantors, to show that a re-enumeration does not keep the next
    // one from being restored.
    auto held = emulator.Plug({.location = 0x14300000, .driver = "other"});
    ASSERT_TRUE(WaitForCalls(held, "reenumerate"));
    auto second = emulator.Plug({.location = 0x14200000});
    ASSERT_TRUE(WaitForRestores(second));
    auto mixer = emulator.GetMixer(second);
    EXPECT_EQ(mixer.inputGain, 21);
    EXPECT_EQ(mixer.outputVolume, -22);
    EXPECT_EQ(mixer.monitorMix, 23);

    emulator.Unplug(second);
    // Same location as before, but counted under its own id: the restores of `second` and `again`
    // are expected to be 1 each, not 2 for one device.
    auto again = emulator.Plug({.location = 0x14200000});
    ASSERT_TRUE(WaitForRestores(again));
    EXPECT_EQ(emulator.GetMixer(again).monitorMix, 23);

    // The last attach is handled completely before SIGINT is, so the counts are final.
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0);
    EXPECT_EQ(Restores(first), 1u);
    EXPECT_EQ(Restores(second), 1u);
    EXPECT_EQ(Restores(again), 1u);
    EXPECT_EQ(Restores(held), 0u);
    EXPECT_EQ(Count(first, "service-open"), 1u) << "the first Cantor's user client is opened at its own attach only";
    EXPECT_EQ(Count(held, "service-open"), 0u);
    // The held one came back still held by the other driver: nothing more.
    for (auto id : {first, held, second, again}) EXPECT_EQ(Count(id, "reenumerate"), id == held ? 1u : 0u) << "device " << id;
}

// The previous attach's connection is closed at the next attach: before the
// next Cantor's connection is opened while its listener still waits (its
// Cantor is still attached), after the next Cantor has its values when the
// listener has ended (its Cantor went away). Either way one listener is left.
class ServicePreviousConnection : public ServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServicePreviousConnection, IsClosedAtTheNextAttach) {
    const bool unplugFirst = GetParam();
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment());
    auto first = emulator.Plug({.location = 0x14100000});
    ASSERT_TRUE(WaitForRestores(first)) << service.Errors();
    // Two threads at this point, so `attached - 1` below means that the main thread is alone.
    const auto attached = service.ThreadCount();  // the main thread and the first Cantor's listener
    if (unplugFirst) {
        emulator.Unplug(first);
        // The second Cantor may be plugged only when the listener has really ended, since that
        // state decides whether the old connection is closed before or after the new values.
        ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return service.ThreadCount() == attached - 1; })) << "the listener did not end";
    }
    auto second = emulator.Plug({.location = 0x14200000});
    ASSERT_TRUE(WaitForRestores(second));
    // With the first Cantor unplugged, its connection is closed after the second has its values,
    // so the wait for the restore is not enough; the log is copied once the close is in it.
    ASSERT_TRUE(WaitForCalls(first, "service-close"));
    auto calls = emulator.Calls();
    // Gives the index of the first log line of that device containing the text. The space after
    // the id keeps device 1 from matching device 12, and the one after the selector keeps
    // "selector=1 " from matching "selector=1002 ". A line not found gives calls.size(), above
    // every real index, so a missing line on the left of EXPECT_LT fails the test.
    auto at = [&](std::uint64_t id, const std::string &what) {
        const std::string prefix = std::to_string(id) + " ";
        return std::find_if(calls.begin(), calls.end(),
                            [&](const std::string &l) { return l.rfind(prefix, 0) == 0 && l.find(what) != std::string::npos; }) -
               calls.begin();
    };
    EXPECT_LT(at(first, " call selector=1 "), at(first, " service-close ")) << "Close first";
    if (unplugFirst) {
        EXPECT_LT(at(second, " selector=1002 "), at(first, " call selector=1 ")) << "closed after the values";
    } else {
        EXPECT_LT(at(first, " service-close "), at(second, " service-open ")) << "closed before the next connection";
    }
    // Back to two threads in both cases: the first listener is gone and the second one has taken
    // its place.
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return service.ThreadCount() == attached; }))
        << "one listener, the second Cantor's: " << service.ThreadCount() << " threads";
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0);
    // Counted after the exit: the first connection, closed at the second attach, is not closed
    // again by the stop, while the second is closed by it.
    EXPECT_EQ(Count(first, "service-close"), 1u);
    EXPECT_EQ(Count(second, "service-close"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Service, ServicePreviousConnection, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "CantorUnplugged" : "CantorStillAttached"); });

TEST_F(ServiceAttach, ReEnumeratedCantorThatComesBackPrimaryIsRestored) {
    SaveValues(7, 8, 9);
    auto id = emulator.Plug({.driver = "none"});
    // Set before the service starts, so that it is in place when the re-enumeration comes. The
    // device keeps its id through it, which is why one id shows both the re-enumeration and the
    // restore.
    emulator.Fault(id, "after-reenumerate=primary");
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment());
    ASSERT_TRUE(WaitForRestores(id));
    EXPECT_EQ(Count(id, "reenumerate"), 1u);
    EXPECT_EQ(emulator.GetMixer(id).inputGain, 7);
}

TEST_F(ServiceAttach, ReplugRestoresAgainAndLeavesNoListenerBehind) {
    SaveValues(1, 2, 3);
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment());
    auto first = emulator.Plug();
    ASSERT_TRUE(WaitForRestores(first));
    const auto attached = service.ThreadCount();  // the main thread and this attach's listener
    // Descriptors are compared in the settled state, with no Cantor attached: a
    // listener that has just started may not have set up its queue yet.
    emulator.Unplug(first);
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return service.ThreadCount() == attached - 1; })) << "the listener did not end";
    const auto descriptors = service.DescriptorCount();
    auto second = emulator.Plug();
    ASSERT_TRUE(WaitForRestores(second));
    EXPECT_EQ(emulator.GetMixer(second).monitorMix, 3);
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return service.ThreadCount() == attached; })) << "threads " << service.ThreadCount();
    emulator.Unplug(second);
    // Threads and descriptors are awaited in one condition because they need not settle at the
    // same moment. The descriptor count must return to that of the first unplug, so a descriptor
    // kept per attach would show here.
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return service.ThreadCount() == attached - 1 && service.DescriptorCount() == descriptors; }))
        << "threads " << service.ThreadCount() << " (was " << attached - 1 << "), descriptors " << service.DescriptorCount() << " (was "
        << descriptors << ")";
}

TEST_F(ServiceAttach, SigintDisconnectsTheUserClientAndExitsZero) {
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment());
    auto id = emulator.Plug();
    ASSERT_TRUE(WaitForRestores(id));
    // The connection stays open while the service runs, so the close found below comes from the
    // interrupt.
    EXPECT_EQ(Count(id, "service-close"), 0u);
    service.Interrupt();
    ASSERT_EQ(service.WaitForExit(), 0);
    auto calls = emulator.Calls(id);
    ASSERT_GE(calls.size(), 2u);
    // The last restore is followed by the Close method and the connection's close.
    auto close = std::find_if(calls.begin(), calls.end(), [](const std::string &l) { return l.find(" call selector=1 ") != std::string::npos; });
    auto closed = std::find_if(calls.begin(), calls.end(), [](const std::string &l) { return l.find(" service-close ") != std::string::npos; });
    // Both lines must exist before their positions are compared; an end iterator would otherwise
    // pass for a position.
    ASSERT_NE(close, calls.end());
    ASSERT_NE(closed, calls.end());
    EXPECT_LT(close - calls.begin(), closed - calls.begin());
}

// Only the exact first arguments "-v" and "-V" print the version.
struct ArgumentCase {
    const char *name;
    // What follows the program name on the command line.
    std::vector<std::string> arguments;
    bool printsVersion;
};
void PrintTo(const ArgumentCase &c, std::ostream *os) { *os << c.name; }

class ServiceArguments : public ServiceTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ServiceArguments, VersionOrService) {
    const ArgumentCase &c = GetParam();
    // Plugged before the start, so a run that acts as the service has a Cantor to restore, and a
    // version run has one it must leave alone.
    auto id = emulator.Plug();
    ServiceProcess service(emulator.Folder(), CantorCSPath(), c.arguments, Environment());
    if (c.printsVersion) {
        // No interrupt is sent here: the process has to end by itself after printing.
        EXPECT_EQ(service.WaitForExit(), 0);
        EXPECT_EQ(service.Output(), "1.9.1\n");
        EXPECT_TRUE(emulator.Calls(0).empty()) << "no USB or driver activity for the version";
    } else {
        // The restore shows that the argument was ignored and the service started as usual.
        EXPECT_TRUE(WaitForRestores(id));
        EXPECT_TRUE(service.IsRunning());
        EXPECT_EQ(service.Output(), "");
        service.Interrupt();
        EXPECT_EQ(service.WaitForExit(), 0);
    }
}

// "-vv" and "-version" begin like the option but are not equal to it, and {"x", "-V"} has it in
// second place; all three run the service. {"-v", "extra"} prints the version, since what follows
// the first argument does not matter.
INSTANTIATE_TEST_SUITE_P(Service, ServiceArguments,
                         ::testing::Values(ArgumentCase{"LowerV", {"-v"}, true}, ArgumentCase{"UpperV", {"-V"}, true},
                                           ArgumentCase{"VersionThenMore", {"-v", "extra"}, true},
                                           ArgumentCase{"DoubleV", {"-vv"}, false}, ArgumentCase{"Word", {"-version"}, false},
                                           ArgumentCase{"NoDash", {"v"}, false}, ArgumentCase{"VSecond", {"x", "-V"}, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ServiceBundle, ExecutableCarriesItsInformationList) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(CantorCSPath().c_str()),
                                                           static_cast<CFIndex>(CantorCSPath().size()), false);
    ASSERT_NE(url, nullptr);
    // For the URL of a plain executable, Core Foundation reads the information list embedded in
    // the file itself, so no bundle folder is needed.
    CFDictionaryRef info = CFBundleCopyInfoDictionaryForURL(url);
    CFRelease(url);
    ASSERT_NE(info, nullptr) << "no information list in the executable";
    // Other keys in the list are not looked at. The bundle version 1.2.1 is a different value from
    // the 1.9.1 that "-v" prints; each is pinned by its own test.
    const std::vector<std::pair<const char *, const char *>> expected = {{"CFBundleDevelopmentRegion", "en_US"},
                                                                         {"CFBundleInfoDictionaryVersion", "6.0"},
                                                                         {"CFBundleName", "CantorCS"},
                                                                         {"CFBundleVersion", "1.2.1"},
                                                                         {"CFBundleIdentifier", "com.velto.CantorCS"}};
    for (const auto &[key, value] : expected) {
        CFStringRef keyString = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
        // The value still belongs to the dictionary and is not released here; `info` has to live
        // until the loop is done.
        CFTypeRef found = CFDictionaryGetValue(info, keyString);
        CFRelease(keyString);
        ASSERT_NE(found, nullptr) << key;
        // A property list value can also be a number or another type, so the type is checked
        // before the cast to a string.
        ASSERT_EQ(CFGetTypeID(found), CFStringGetTypeID()) << key;
        char text[128] = {};
        CFStringGetCString(static_cast<CFStringRef>(found), text, sizeof text, kCFStringEncodingUTF8);
        EXPECT_STREQ(text, value) << key;
    }
    CFRelease(info);
}

}  // namespace

// Hundreds of plug and unplug cycles with the service running: every attach
// restored exactly once, and nothing of the service grows. With one Cantor it
// is plugged and unplugged again and again; with two, each is unplugged and
// plugged again in turn while the other stays attached, so every attach
// moves the service's one connection from one device to the other.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/Client/PortNames.h>

#include <filesystem>
#include <functional>

#include "ConfigurationService.h"
#include "SanitizerThreads.h"
#include "ServiceTestSupport.h"

namespace {

using namespace CantorTest;

struct StormCase {
    const char *name;
    std::vector<std::uint32_t> locations;  // one Cantor at each
};
void PrintTo(const StormCase &c, std::ostream *os) { *os << c.name; }

class ServiceStorm : public ServiceTest, public ::testing::WithParamInterface<StormCase> {
protected:
    std::vector<std::uint64_t> attached = std::vector<std::uint64_t>(GetParam().locations.size(), 0);
    std::vector<std::uint64_t> plugged;  // every device id, in plug order

    // One cycle: every location in turn gets a fresh Cantor, waiting for its
    // restore while `pump` lets the service work; false at the first restore
    // that does not come.
    bool Cycle(const std::function<void()> &pump) {
        for (std::size_t i = 0; i < attached.size(); ++i) {
            if (attached[i]) emulator.Unplug(attached[i]);
            attached[i] = emulator.Plug({.location = GetParam().locations[i]});
            plugged.push_back(attached[i]);
            const auto id = attached[i];
            if (!EmulatorFixture::WaitFor([&] {
                    pump();
                    return Restores(id) >= 1;
                })) {
                ADD_FAILURE() << "device " << id << " was not restored";
                return false;
            }
        }
        return true;
    }
    void UnplugAll() {
        for (auto &id : attached) {
            if (id) emulator.Unplug(id);
            id = 0;
        }
    }
    void ExpectEachRestoredOnce() {
        for (auto id : plugged) EXPECT_EQ(Restores(id), 1u) << "device " << id << " restored other than once";
    }
};

TEST_P(ServiceStorm, ThreadsAndDescriptorsOfTheProcessDoNotGrow) {
    SaveValues(11, 12, 13);
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment());
    auto none = [] {};
    // Compared in the same settled state: every Cantor unplugged and the
    // listener gone.
    auto settled = [&] { return EmulatorFixture::WaitFor([&] { return service.ThreadCount() == 1 + kSanitizerThreads; }); };
    ASSERT_TRUE(Cycle(none));
    UnplugAll();
    ASSERT_TRUE(settled()) << "the listener did not end after the unplug";
    const auto descriptors = service.DescriptorCount();
    for (int i = 0; i < 300 / static_cast<int>(attached.size()); ++i) ASSERT_TRUE(Cycle(none));
    EXPECT_EQ(service.ThreadCount(), 2 + kSanitizerThreads) << "the main thread and the listener of the last attach";
    UnplugAll();
    ExpectEachRestoredOnce();
    EXPECT_TRUE(settled()) << "threads " << service.ThreadCount();
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return service.DescriptorCount() <= descriptors; }))
        << "descriptors " << service.DescriptorCount() << " (was " << descriptors << ")";
    auto id = emulator.Plug();
    ASSERT_TRUE(WaitForRestores(id));
    EXPECT_EQ(emulator.GetMixer(id).outputVolume, 12);
    service.Interrupt();
    EXPECT_EQ(service.WaitForExit(), 0);
}

// The same inside this process, where the IOKit client's names can be read.
TEST_P(ServiceStorm, IOKitNamesDoNotGrow) {
    NSRef<ConfigurationService> service{NSAlloc<ConfigurationService>()->init()};
    ASSERT_TRUE(service);
    auto pump = [] { CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, true); };
    // Measured once the listener of the last attach has ended.
    auto ownThreads = [] {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {})) - kSanitizerThreads;
    };
    ASSERT_TRUE(Cycle(pump));
    UnplugAll();
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return ownThreads() == 1; }));
    const auto names = IOKitClient::PortNames::Shared().Count();
    for (int i = 0; i < 150 / static_cast<int>(attached.size()); ++i) ASSERT_TRUE(Cycle(pump));
    UnplugAll();
    ExpectEachRestoredOnce();
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return ownThreads() == 1; }));
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return IOKitClient::PortNames::Shared().Count() <= names; }))
        << IOKitClient::PortNames::Shared().Count() << " names (was " << names << ")";
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceStorm,
                         ::testing::Values(StormCase{"OneCantor", {0x14100000}}, StormCase{"TwoCantorsInTurn", {0x14100000, 0x14200000}}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

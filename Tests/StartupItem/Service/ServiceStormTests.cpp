// Hundreds of plug and unplug cycles with the service running: every attach
// restored exactly once, and nothing of the service grows.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/Client/PortNames.h>

#include <filesystem>

#include "ConfigurationService.h"
#include "ServiceTestSupport.h"

namespace {

using namespace CantorTest;

class ServiceStorm : public ServiceTest {};

TEST_F(ServiceStorm, ThreadsAndDescriptorsOfTheProcessDoNotGrow) {
    SaveValues(11, 12, 13);
    ServiceProcess service(emulator.Folder(), CantorCSPath(), {}, Environment());
    auto cycle = [&] {
        auto id = emulator.Plug();
        EXPECT_TRUE(WaitForRestores(id));
        emulator.Unplug(id);
        return id;
    };
    // Compared in the same settled state: the last Cantor unplugged and its
    // listener gone.
    auto settled = [&] { return EmulatorFixture::WaitFor([&] { return service.ThreadCount() == 1; }); };
    cycle();
    ASSERT_TRUE(settled()) << "the listener did not end after the unplug";
    const auto descriptors = service.DescriptorCount();
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 300; ++i) ids.push_back(cycle());
    for (auto each : ids) ASSERT_EQ(Restores(each), 1u) << "device " << each << " restored other than once";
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
TEST_F(ServiceStorm, IOKitNamesDoNotGrow) {
    ConfigurationService *service = NSAlloc<ConfigurationService>()->init();
    ASSERT_NE(service, nullptr);
    auto cycle = [&] {
        auto id = emulator.Plug();
        ASSERT_TRUE(EmulatorFixture::WaitFor([&] {
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, true);
            return Restores(id) == 1;
        }));
        emulator.Unplug(id);
    };
    // Measured once the listener of the last attach has ended.
    auto ownThreads = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}); };
    cycle();
    ASSERT_TRUE(EmulatorFixture::WaitFor([&] { return ownThreads() == 1; }));
    const auto names = IOKitClient::PortNames::Shared().Count();
    for (int i = 0; i < 150; ++i) cycle();
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return ownThreads() == 1; }));
    EXPECT_TRUE(EmulatorFixture::WaitFor([&] { return IOKitClient::PortNames::Shared().Count() <= names; }))
        << IOKitClient::PortNames::Shared().Count() << " names (was " << names << ")";
    service->release();
}

}  // namespace

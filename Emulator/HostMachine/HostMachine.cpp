/*
 * Joins HostDevices to the emulator's Machine. HostDriver answers the machine's property calls,
 * and HostDeviceSource runs the thread that waits for device events; both share one Core, whose
 * mutex guards HostDevices, the queued actions and the id maps. HostDevices reports changes while
 * that mutex is held, so they are queued, and Apply carries them out on the machine after letting
 * go of it. MakeHostMachine checks the options, loads the device table and builds the two parts.
 */
#include "HostMachine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "EmulatorProtocol.h"
#include "HostDevices.h"
#include "Machine.h"
#include "NodeAccess.h"
#include "ServiceManagerNotify.h"

namespace CantorHostMachine {

namespace R = CantorEmulator::IOReturnCodes;
using CantorEmulator::Machine;
using CantorEmulator::PropertyId;

namespace {

void LogToStandardError(const std::string &line) { std::fprintf(stderr, "cantor-emulator: host: %s\n", line.c_str()); }

// Wakes the source's thread. An eventfd's counter cannot overflow here, so
// a failed write only means a wake-up is pending already.
void Wake(int eventFd) {
    // An eventfd takes its increment as an eight-byte integer.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(eventFd, &one, sizeof one);
}

// What HostDevices decided to publish; applied to the machine once our lock
// is let go (the machine calls the driver under its own lock).
struct Action {
    enum Kind { kPlugged, kDriverGone, kUnplugged } kind;
    // Filled in for kPlugged only; the other kinds need just the syspath.
    PublishedDevice device;
    std::string syspath;
};

// Shared by the driver and the source. The three callbacks run inside HostDevices calls made with
// the mutex held, so they must neither lock it nor call the machine; they only append to actions.
struct Core : HostDevices::Publisher {
    // devices is built before actions and destroyed after it. That holds because neither the
    // constructor nor the destructor of HostDevices calls the publisher; a callback from either
    // would touch a vector that does not exist.
    explicit Core(HostOptions options) : devices(std::move(options), *this, LogToStandardError) {}
    ~Core() override {
        if (wake >= 0) close(wake);
    }
    void Plugged(const PublishedDevice &device) override { actions.push_back({Action::kPlugged, device, device.syspath}); }
    void DriverGone(const std::string &syspath) override { actions.push_back({Action::kDriverGone, {}, syspath}); }
    void Unplugged(const std::string &syspath) override { actions.push_back({Action::kUnplugged, {}, syspath}); }
    // The syspath of a machine device id; empty for none.
    std::string SyspathOf(std::uint64_t id) const {
        auto it = syspathOf.find(id);
        return it == syspathOf.end() ? "" : it->second;
    }

    std::mutex mutex;
    HostDevices devices;
    std::vector<Action> actions;
    // The two maps are inverse to each other while a device is plugged. Forget removes an id from
    // this one alone; idOf keeps its entry until the unplug is applied or a new plug overwrites
    // it.
    std::map<std::uint64_t, std::string> syspathOf;
    std::map<std::string, std::uint64_t> idOf;
    // Nonblocking, because Run reads it after every poll, also when another descriptor or the
    // timeout ended the wait. A failed creation leaves it negative, which Start checks.
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // the source's thread: actions wait
};

CantorEmulator::DeviceSetup SetupOf(const PublishedDevice &device) {
    CantorEmulator::DeviceSetup setup;
    setup.vendor = device.info.vendor;
    setup.product = device.info.product;
    setup.location = device.info.location;
    setup.bcd = device.info.bcd.value_or(0);
    // Without a driver type the device is plugged as a bare USB device.
    setup.driverType = device.primary ? std::optional<std::string>("Primary") : std::nullopt;
    for (const auto &[key, text] : {std::pair<const char *, const std::string &>{"USB Serial Number", device.info.serial},
                                    {"USB Product Name", device.info.productName},
                                    {"USB Vendor Name", device.info.makerName}})
        if (!text.empty()) setup.usbProperties.emplace_back(key, CantorEmulator::PropertyValue::String(text));
    return setup;
}

class HostDriver : public CantorEmulator::Driver {
public:
    explicit HostDriver(std::shared_ptr<Core> core) : fCore(std::move(core)) {}

    std::int32_t Read(std::uint64_t device, PropertyId id, std::uint32_t &value) override {
        std::lock_guard lock(fCore->mutex);
        auto syspath = fCore->SyspathOf(device);
        if (syspath.empty()) return R::kNoDevice;
        switch (id) {
        // These two do not go through the mixer and are answered even when the card is not open,
        // with 0 when there is no value.
        case CantorEmulator::kPropFirmwareVersion: value = fCore->devices.Firmware(syspath); return R::kSuccess;
        case CantorEmulator::kPropSampleRate: value = fCore->devices.SampleRate(syspath); return R::kSuccess;
        default: break;
        }
        std::int16_t mixer = 0;
        auto result = fCore->devices.GetMixer(syspath, ValueOf(id), mixer);
        // Widened through a signed type to keep the sign: -6 becomes 0xFFFFFFFA, not 0x0000FFFA.
        // On failure value is left alone.
        if (result == R::kSuccess) value = static_cast<std::uint32_t>(static_cast<std::int32_t>(mixer));
        return result;
    }
    std::int32_t Write(std::uint64_t device, PropertyId id, std::int16_t value) override {
        std::lock_guard lock(fCore->mutex);
        auto syspath = fCore->SyspathOf(device);
        return syspath.empty() ? R::kNoDevice : fCore->devices.SetMixer(syspath, ValueOf(id), value);
    }
    void Forget(std::uint64_t device) override {
        std::lock_guard lock(fCore->mutex);
        fCore->syspathOf.erase(device);
    }
    // The machine has withdrawn the device's entries: a USB reset, after
    // which the source publishes the device anew. A reset that fails leaves
    // the machine to publish it again as it was.
    bool ReEnumerate(std::uint64_t device) override {
        std::lock_guard lock(fCore->mutex);
        auto syspath = fCore->SyspathOf(device);
        if (syspath.empty() || fCore->devices.Reset(syspath) != R::kSuccess) return false;
        // The reset has queued its actions, but this call comes from the machine, so the source's
        // thread must apply them. Waking it also makes Run pick up a retry deadline or node watch
        // set during the reset, which its current poll does not know about.
        Wake(fCore->wake);
        return true;
    }
    std::optional<bool> MayUse(std::uint64_t device, const CantorEmulator::Peer &peer) override {
        std::lock_guard lock(fCore->mutex);
        auto node = fCore->devices.ControlNode(fCore->SyspathOf(device));
        // No node means the device has no card or its id is unknown, and the question is left
        // unanswered instead of refused.
        if (node.empty()) return std::nullopt;
        return MayReadAndWrite(node, PeerIdentity{peer.uid, static_cast<gid_t>(-1), {peer.groups.begin(), peer.groups.end()}});
    }

private:
    // Any id other than the two named here gives MonitorMix; Read takes out the firmware version
    // and the sample rate before it gets this far.
    static MixerValue ValueOf(PropertyId id) {
        return id == CantorEmulator::kPropInputGain    ? MixerValue::InputGain
               : id == CantorEmulator::kPropOutputVolume ? MixerValue::OutputVolume
                                                         : MixerValue::MonitorMix;
    }
    std::shared_ptr<Core> fCore;
};

// Start applies the first devices on the caller's thread and then starts fThread; from there on
// Apply runs only on that thread, so fInstalled and fInstalledKnown need no lock. The machine must
// outlive the thread.
class HostDeviceSource : public CantorEmulator::DeviceSource {
public:
    explicit HostDeviceSource(std::shared_ptr<Core> core) : fCore(std::move(core)) {}
    // The thread uses this object, and destroying a joinable std::thread would end the program.
    ~HostDeviceSource() override { Stop(); }

    bool Start(Machine &machine, std::string &error) override {
        fMachine = &machine;
        {
            std::lock_guard lock(fCore->mutex);
            if (fCore->wake < 0 || !fCore->devices.Start(error)) {
                // An error still empty here means the wake descriptor was the cause, since Start
                // was then not called.
                if (error.empty()) error = "the host machine cannot make its wake-up descriptor";
                return false;
            }
        }
        // Done outside the block above because Apply locks the same mutex, and before the ready
        // message so that devices already present are plugged by the time the service counts as
        // started.
        Apply();
        fThread = std::thread([this] { Run(); });
        NotifyServiceManager("READY=1");
        return true;
    }

    void Stop() override {
        // Makes a second call, or one without a successful Start, do nothing.
        if (!fThread.joinable()) return;
        // Set before the wake-up, so the loop sees it as soon as poll returns.
        fStop = true;
        Wake(fCore->wake);
        fThread.join();
    }

private:
    void Run() {
        while (!fStop) {
            // Built anew in each round, since the node watch may gain or lose its descriptor
            // between waits.
            std::vector<pollfd> descriptors{{fCore->wake, POLLIN, 0}};
            int timeout = -1;
            {
                std::lock_guard lock(fCore->mutex);
                for (int fd : fCore->devices.Descriptors()) descriptors.push_back({fd, POLLIN, 0});
                if (auto due = fCore->devices.NextDeadline()) {
                    // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and
                    // the loop would spin until the deadline.
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - HostDevices::Clock::now()).count();
                    // An overdue retry gives 0, and a wait is cut at one minute. Waking early does
                    // no harm, because Handle compares each retry with the clock and the next
                    // round computes the rest.
                    timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
                }
            }
            if (poll(descriptors.data(), descriptors.size(), timeout) < 0 && errno != EINTR) break;
            std::uint64_t count = 0;
            // Reading sets the counter back to zero; otherwise the next poll would return at once.
            [[maybe_unused]] auto taken = read(fCore->wake, &count, sizeof count);  // nonblocking: 0 wake-ups is fine
            {
                std::lock_guard lock(fCore->mutex);
                fCore->devices.Handle(HostDevices::Clock::now());
            }
            Apply();
        }
    }

    // Publishes what HostDevices decided, in order, and the driver's presence.
    void Apply() {
        std::vector<Action> actions;
        bool installed = false;
        {
            std::lock_guard lock(fCore->mutex);
            // Taken out under the lock and carried out without it. The machine calls the driver
            // under its own lock and the driver then takes this mutex, so holding the mutex across
            // a machine call could deadlock.
            actions.swap(fCore->actions);
            installed = fCore->devices.DriverInstalled();
        }
        for (const auto &action : actions) {
            if (action.kind == Action::kPlugged) {
                // The id is known only once the machine assigns it, so both maps are filled in the
                // callback, which takes the mutex itself.
                fMachine->Plug(SetupOf(action.device), [&](std::uint64_t id) {
                    std::lock_guard lock(fCore->mutex);
                    fCore->syspathOf[id] = action.syspath;
                    fCore->idOf[action.syspath] = id;
                });
                continue;
            }
            std::uint64_t id = 0;
            {
                std::lock_guard lock(fCore->mutex);
                auto it = fCore->idOf.find(action.syspath);
                // A syspath without an id has nothing plugged in the machine, so there is nothing
                // to withdraw.
                if (it == fCore->idOf.end()) continue;
                id = it->second;
                // The maps are cleared before the machine is told, so driver calls for the old id
                // find no device from here on. Order matters after a reset: if the path had id 5
                // and comes back as 6, the unplug must remove 5 before the plug stores 6, or it
                // would remove the new one. When only the driver goes, the id stays valid.
                if (action.kind == Action::kUnplugged) {
                    fCore->idOf.erase(it);
                    fCore->syspathOf.erase(id);
                }
            }
            if (action.kind == Action::kUnplugged)
                fMachine->Unplug(id);
            else
                fMachine->SetDriver(id, std::nullopt);
        }
        // fInstalledKnown forces the first report, which would be skipped if the driver is absent,
        // as fInstalled starts out false.
        if (!fInstalledKnown || installed != fInstalled) {
            fMachine->SetDriverBundleInstalled(installed);
            fInstalled = installed;
            fInstalledKnown = true;
        }
    }

    std::shared_ptr<Core> fCore;
    Machine *fMachine = nullptr;
    std::thread fThread;
    std::atomic<bool> fStop{false};
    bool fInstalled = false;
    bool fInstalledKnown = false;
};

// Returns whether args[i] is this option, also when its value is missing; that case is told by
// error. Both "--card-name hw:0" and "--card-name=hw:0" are taken, and in the first form i moves
// on to the value so that the caller's loop skips it.
bool Option(const std::vector<std::string> &args, std::size_t &i, const std::string &name, std::string &value,
            std::string &error) {
    if (args[i] == name) {
        if (i + 1 >= args.size()) {
            error = "serve: " + name + " needs a value";
            return true;
        }
        value = args[++i];
        return true;
    }
    if (args[i].rfind(name + "=", 0) != 0) return false;
    value = args[i].substr(name.size() + 1);
    return true;
}

}  // namespace

std::string InstalledDeviceTablePath() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    // Two levels up from the program: /usr/bin/NAME gives /usr/share/cantor/host-devices.conf.
    return (exe.parent_path().parent_path() / "share/cantor/host-devices.conf").string();
}

std::unique_ptr<HostMachineParts> MakeHostMachine(const std::vector<std::string> &options, std::string &error, bool &usage) {
    // Stays true while the arguments themselves are checked, so the caller can tell a wrong
    // command line from a failure to load the table or find a device in it.
    usage = true;
    HostOptions host;
    std::string table = InstalledDeviceTablePath(), tryDevice;
    for (std::size_t i = 0; i < options.size() && error.empty(); ++i) {
        if (Option(options, i, "--card-name", host.cardNameTemplate, error) ||
            Option(options, i, "--proc-root", host.procRoot, error) || Option(options, i, "--device-table", table, error) ||
            Option(options, i, "--try-device", tryDevice, error))
            continue;
        error = "serve: unexpected argument " + options[i] + " (the host machine takes " + kHostMachineOptions + ")";
    }
    if (!error.empty()) return nullptr;
    if (auto why = CheckCardNameTemplate(host.cardNameTemplate); !why.empty()) {
        error = "serve: --card-name " + host.cardNameTemplate + ": " + why;
        return nullptr;
    }
    if (!tryDevice.empty()) {
        auto colon = tryDevice.find(':');
        auto vendor = colon == std::string::npos ? std::nullopt : ParseSysfsId(tryDevice.substr(0, colon));
        auto product = colon == std::string::npos ? std::nullopt : ParseSysfsId(tryDevice.substr(colon + 1));
        if (!vendor || !product) {
            error = "serve: --try-device " + tryDevice + ": expected VENDOR:PRODUCT in hexadecimal, e.g. 0d8c:0014";
            return nullptr;
        }
        host.tryDevice = std::pair(*vendor, *product);
    }
    usage = false;
    std::vector<std::string> problems;
    auto loaded = LoadDeviceTable(table, problems);
    if (!loaded) {
        // problems is not empty here, because LoadDeviceTable adds a message before each return
        // without a table.
        error = "serve: the device table " + problems.front();
        return nullptr;
    }
    // Bad sections cost only themselves; they are logged and the rest of the table is used.
    for (const auto &problem : problems) LogToStandardError("device table " + problem);
    host.table = std::move(*loaded);
    // The device source is asked only for devices in the table, and opening a card needs the
    // control names of the entry, so a device to try out must have a section too.
    if (host.tryDevice && !host.table.Find(host.tryDevice->first, host.tryDevice->second)) {
        error = "serve: --try-device " + tryDevice + ": " + table +
                " has no [" + tryDevice + "] section; add one with the device's control names";
        return nullptr;
    }
    // Shared ownership keeps Core alive until both parts are gone, in whichever order the caller
    // drops them.
    auto core = std::make_shared<Core>(std::move(host));
    auto parts = std::make_unique<HostMachineParts>();
    parts->driver = std::make_unique<HostDriver>(core);
    parts->devices = std::make_unique<HostDeviceSource>(core);
    return parts;
}

}  // namespace CantorHostMachine

// The tests' sound card: an alsa-lib external control plugin whose controls
// live in a card file (TestCardState.h), so the host machine, amixer and the
// tests all see one card. A test ALSA configuration names it:
//
//   ctl_type.cantor_test_card { lib "/path/libasound_module_ctl_cantor_test_card.so" }
//   ctl.cantortest0 { type cantor_test_card  state "/tmp/.../card0" }
//
// Each open watches the card file with inotify and reports every control
// whose value changed as a value event.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "TestCardState.h"

namespace {

// One Plugin exists for each open of the card. It embeds the ext structure that alsa-lib is given,
// and ext.private_data points back to it, which is how the callbacks find their state. The open
// function at the end allocates it and Close deletes it.
struct Plugin {
    snd_ctl_ext_t ext{};
    int fd = -1;       // the card file
    int watch = -1;    // inotify on it
    TestCard::Card seen;  // values as last reported
    std::deque<unsigned> pending;  // offsets with a value event to report
    bool subscribed = false;
};

Plugin *Of(snd_ctl_ext_t *ext) { return static_cast<Plugin *>(ext->private_data); }

// The card as it is now; an error code when it cannot be used.
int Current(Plugin *plugin, TestCard::Card &card) {
    // An unreadable or malformed file is -EIO. Only a card that could be read can say it is gone,
    // which is -ENODEV.
    if (!TestCard::ReadCard(plugin->fd, card)) return -EIO;
    if (card.gone) return -ENODEV;
    return 0;
}

// Serves as alsa-lib's close callback and as the clean-up of a failed open, so either descriptor
// may still be -1. ext lives inside the Plugin, so it must not be touched after this returns.
void Close(snd_ctl_ext_t *ext) {
    auto *plugin = Of(ext);
    if (plugin->watch >= 0) close(plugin->watch);
    if (plugin->fd >= 0) close(plugin->fd);
    delete plugin;
}

int ElemCount(snd_ctl_ext_t *ext) {
    TestCard::Card card;
    int error = Current(Of(ext), card);
    return error ? error : static_cast<int>(card.controlCount);
}

// The offset is the control's position in the card file, counted from 0. FindElem hands out the
// same position as the key.
int ElemList(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id) {
    TestCard::Card card;
    if (int error = Current(Of(ext), card)) return error;
    if (offset >= card.controlCount) return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, card.controls[offset].name);
    return 0;
}

// A key is the control's index in the card file, and a numid is that index plus one, because numid
// 0 means that none was given. With three controls, numid 3 gives key 2 and numid 4 is not found.
// Without a numid the search goes by name, among mixer elements with index 0.
snd_ctl_ext_key_t FindElem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id) {
    TestCard::Card card;
    if (Current(Of(ext), card)) return SND_CTL_EXT_KEY_NOT_FOUND;
    unsigned numid = snd_ctl_elem_id_get_numid(id);
    if (numid > 0) return numid <= card.controlCount ? numid - 1 : SND_CTL_EXT_KEY_NOT_FOUND;
    if (snd_ctl_elem_id_get_interface(id) != SND_CTL_ELEM_IFACE_MIXER || snd_ctl_elem_id_get_index(id) != 0)
        return SND_CTL_EXT_KEY_NOT_FOUND;
    for (unsigned i = 0; i < card.controlCount; ++i)
        if (std::strcmp(card.controls[i].name, snd_ctl_elem_id_get_name(id)) == 0) return i;
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

// The control of a key, read now.
int ControlOf(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, TestCard::Card &card) {
    if (int error = Current(Of(ext), card)) return error;
    // Keys are checked on each call, since the card file may have been replaced by one with fewer
    // controls after the key was handed out.
    return key < card.controlCount ? 0 : -ENOENT;
}

int GetAttribute(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, int *type, unsigned int *acc, unsigned int *count) {
    TestCard::Card card;
    if (int error = ControlOf(ext, key, card)) return error;
    const auto &control = card.controls[key];
    *type = SND_CTL_ELEM_TYPE_INTEGER;
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    // The TLV flags make alsa-lib offer the dB scale and fetch it through the Tlv callback. A
    // control without a scale must not announce one, as Tlv refuses it.
    if (control.hasDb) *acc |= SND_CTL_EXT_ACCESS_TLV_READ | SND_CTL_EXT_ACCESS_TLV_CALLBACK;
    *count = static_cast<unsigned>(control.channels);
    return 0;
}

int GetIntegerInfo(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *imin, long *imax, long *istep) {
    TestCard::Card card;
    if (int error = ControlOf(ext, key, card)) return error;
    *imin = card.controls[key].min;
    *imax = card.controls[key].max;
    *istep = card.controls[key].step;
    return 0;
}

int ReadInteger(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value) {
    TestCard::Card card;
    if (int error = ControlOf(ext, key, card)) return error;
    // failErrno affects value reads and writes only, so a failing card can still be listed and its
    // controls described.
    if (card.failErrno) return -card.failErrno;
    for (int i = 0; i < card.controls[key].channels; ++i) value[i] = card.controls[key].values[i];
    return 0;
}

// Answers 1 when a value changed, as the kernel's control core does.
int WriteInteger(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value) {
    auto *plugin = Of(ext);
    int result = 0;
    // Checking and storing happen in one locked change, so another process cannot write between
    // them. The lambda returns nothing and reports through result; after a refusal the card is
    // written back as it was read.
    bool ok = TestCard::ChangeCard(plugin->fd, [&](TestCard::Card &card) {
        if (card.gone) return void(result = -ENODEV);
        if (key >= card.controlCount) return void(result = -ENOENT);
        if (card.failErrno) return void(result = -card.failErrno);
        auto &control = card.controls[key];
        // All channels are checked before one is stored, so a bad value leaves the control as it
        // was. For a two-channel control with range 0 to 280, the values 100 and 300 give -EINVAL
        // and the first channel keeps its old value.
        for (int i = 0; i < control.channels; ++i) {
            if (value[i] < control.min || value[i] > control.max) return void(result = -EINVAL);
        }
        for (int i = 0; i < control.channels; ++i) {
            if (control.values[i] != value[i]) result = 1;
            control.values[i] = static_cast<std::int32_t>(value[i]);
        }
    });
    return ok ? result : -EIO;
}

// Describes the dB scale in four words: type, payload length in bytes, minimum in centi-dB, and
// the step with the mute flag. Only reading (op_flag 0) is supported.
int Tlv(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, int op_flag, unsigned int numid, unsigned int *tlv,
        unsigned int tlv_size) {
    TestCard::Card card;
    if (int error = ControlOf(ext, key, card)) return error;
    const auto &control = card.controls[key];
    if (op_flag != 0 || !control.hasDb) return -ENXIO;
    if (tlv_size < 4 * sizeof(unsigned)) return -ENOMEM;
    tlv[0] = SND_CTL_TLVT_DB_SCALE;
    tlv[1] = 2 * sizeof(unsigned);
    tlv[2] = static_cast<unsigned>(control.dbMin);
    // The step takes the low 16 bits and bit 16 says that the lowest value mutes. A step of 25
    // centi-dB with mute gives 0x19 | 0x10000 = 0x10019.
    tlv[3] = (static_cast<unsigned>(control.dbStep) & 0xffff) | (control.mute ? 0x10000 : 0);
    return 0;
}

// ReadEvent looks at this flag; changes it finds while nobody is subscribed are dropped, not kept
// for a later subscriber.
void SubscribeEvents(snd_ctl_ext_t *ext, int subscribe) { Of(ext)->subscribed = subscribe != 0; }

// inotify only tells that the file was written, so the changed controls are found by comparing the
// card with the values last seen. Each call hands over one event and returns 1, or returns -EAGAIN
// when there is none. The file is read again only once pending is empty.
int ReadEvent(snd_ctl_ext_t *ext, snd_ctl_elem_id_t *id, unsigned int *event_mask) {
    auto *plugin = Of(ext);
    if (plugin->pending.empty()) {
        char buffer[4096];
        // Empties the inotify queue so that the poll descriptor goes quiet; the records themselves
        // are not needed. This comes before reading the card: a write after the drain makes the
        // descriptor readable again, so it is not missed.
        while (read(plugin->watch, buffer, sizeof buffer) > 0) {
        }
        TestCard::Card card;
        if (int error = Current(plugin, card)) return error;
        // A control counts as changed when either stored value differs, or when it was not there
        // last time. Several writes between two reads give one event, and a value that went back
        // to the old one gives none.
        for (unsigned i = 0; i < card.controlCount; ++i)
            if (std::memcmp(card.controls[i].values, plugin->seen.controls[i].values, sizeof card.controls[i].values) != 0 ||
                i >= plugin->seen.controlCount)
                plugin->pending.push_back(i);
        // The new baseline; without it the same change would be reported again and again.
        plugin->seen = card;
    }
    if (!plugin->subscribed || plugin->pending.empty()) {
        plugin->pending.clear();
        return -EAGAIN;
    }
    unsigned offset = plugin->pending.front();
    plugin->pending.pop_front();
    // Must stay the inverse of the numid lookup in FindElem, so that a listener can use the
    // event's numid to find the control.
    snd_ctl_elem_id_set_numid(id, offset + 1);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, plugin->seen.controls[offset].name);
    *event_mask = SND_CTL_EVENT_MASK_VALUE;
    return 1;
}

// The controls are all integers, so of the typed callbacks only the integer ones are set. Tlv is
// not part of this table; it goes into ext.tlv.c at open.
snd_ctl_ext_callback_t MakeCallbacks() {
    snd_ctl_ext_callback_t callbacks{};
    callbacks.close = Close;
    callbacks.elem_count = ElemCount;
    callbacks.elem_list = ElemList;
    callbacks.find_elem = FindElem;
    callbacks.get_attribute = GetAttribute;
    callbacks.get_integer_info = GetIntegerInfo;
    callbacks.read_integer = ReadInteger;
    callbacks.write_integer = WriteInteger;
    callbacks.subscribe_events = SubscribeEvents;
    callbacks.read_event = ReadEvent;
    return callbacks;
}

const snd_ctl_ext_callback_t kCallbacks = MakeCallbacks();

}  // namespace

// The function alsa-lib calls to open the card. It takes the card file's path from the
// configuration, lets the card refuse the open, starts the watch, and then registers the Plugin
// with alsa-lib.
extern "C" SND_CTL_PLUGIN_DEFINE_FUNC(cantor_test_card) {
    (void)root;
    std::string state;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *key = nullptr;
        if (snd_config_get_id(n, &key) < 0) continue;
        std::string id = key;
        // These keys may stand in any definition and carry nothing for the plugin. Anything else
        // but a string "state" fails the open, so a misspelt key shows at once.
        if (id == "comment" || id == "type" || id == "hint") continue;
        const char *text = nullptr;
        if (id == "state" && snd_config_get_string(n, &text) >= 0) {
            state = text;
            continue;
        }
        SNDERR("cantor_test_card: unknown field %s", key);
        return -EINVAL;
    }
    if (state.empty()) {
        SNDERR("cantor_test_card: no state file");
        return -EINVAL;
    }
    int fd = open(state.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    // Permissions not yet applied, or the card gone: refuse as the kernel's
    // control device would.
    int refusal = 0;
    // Counting down under the file lock makes each refused open use up exactly one refusal, even
    // between processes. With refuseOpens at 2, two opens fail with -EACCES and the third goes on.
    // A gone card answers first and leaves the count alone.
    bool ok = TestCard::ChangeCard(fd, [&](TestCard::Card &card) {
        if (card.gone) {
            refusal = -ENODEV;
        } else if (card.refuseOpens > 0) {
            --card.refuseOpens;
            refusal = -EACCES;
        }
    });
    if (!ok || refusal) {
        // No Plugin owns the descriptor yet, so it is closed here; later failures go through
        // Close.
        close(fd);
        return ok ? refusal : -EIO;
    }
    auto *plugin = new Plugin;
    plugin->ext.private_data = plugin;
    plugin->fd = fd;
    plugin->watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch starts before the first read of the card. A write in between is then either
    // already in seen or wakes the poll descriptor; in the other order it could go unnoticed. The
    // descriptor is non-blocking because ReadEvent reads it until it is empty.
    if (plugin->watch < 0 || inotify_add_watch(plugin->watch, state.c_str(), IN_MODIFY) < 0 ||
        !TestCard::ReadCard(fd, plugin->seen)) {
        int error = plugin->watch < 0 ? -errno : -EIO;
        Close(&plugin->ext);
        return error;
    }
    auto &ext = plugin->ext;
    ext.version = SND_CTL_EXT_VERSION;
    ext.card_idx = 0;
    std::strcpy(ext.id, "CantorTest");
    std::strcpy(ext.driver, "cantor_test");
    std::strcpy(ext.name, "Cantor test card");
    std::strcpy(ext.longname, "Cantor test card (alsa-lib external control plugin)");
    std::strcpy(ext.mixername, "Cantor test card");
    // Callers poll the inotify descriptor itself, so a write to the card file by any process wakes
    // them.
    ext.poll_fd = plugin->watch;
    ext.callback = &kCallbacks;
    ext.tlv.c = Tlv;
    int error = snd_ctl_ext_create(&ext, name, mode);
    if (error < 0) {
        // alsa-lib has not taken the Plugin over when creation fails, so it is freed here. The
        // error is already in a local, as ext is gone afterwards.
        Close(&ext);
        return error;
    }
    *handlep = ext.handle;
    return 0;
}

extern "C" {
// Exports the version symbol that alsa-lib checks when it loads the library.
SND_CTL_PLUGIN_SYMBOL(cantor_test_card);
}

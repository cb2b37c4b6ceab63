/*
 * Reads and writes mixer values through the integer controls of one ALSA card. Open opens the
 * card, looks up each control the table names and keeps a Control for each usable one; Get and Set
 * then work on that slot and answer kUnsupported when it is empty. Set records the driver value
 * together with the raw value it wrote, and Get relies on that pair to answer the exact value
 * again. ALSA errors from both go through Failed, which maps them and limits the logging.
 */
#include "CardMixer.h"

#include <alsa/asoundlib.h>

#include <optional>

#include "EmulatorProtocol.h"
#include "IOReturnOfErrno.h"

namespace CantorHostMachine {

namespace R = CantorEmulator::IOReturnCodes;

// Holds one usable control and what must be remembered between calls. It owns id and frees it in
// the destructor, so copying is deleted: two copies would free the same id twice.
struct CardMixer::Control {
    MixerValue value;
    std::string name;
    snd_ctl_elem_id_t *id = nullptr;
    unsigned channels = 1;
    ControlScale scale;
    std::optional<std::int16_t> lastSet;  // the value last set, while the control holds lastRaw
    long lastRaw = 0;
    bool loggedFailure = false;

    Control(MixerValue v, std::string n, snd_ctl_elem_id_t *i, unsigned c, ControlScale s)
        : value(v), name(std::move(n)), id(i), channels(c), scale(std::move(s)) {}
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;
    ~Control() {
        if (id) snd_ctl_elem_id_free(id);
    }
};

namespace {

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// The control's TLV words, when it has a dB scale alsa-lib understands.
std::vector<unsigned> ReadTlv(snd_ctl_t *ctl, snd_ctl_elem_id_t *id) {
    // Room for 64 words; the ALSA calls take the size in bytes. A failed read or a TLV without dB
    // information gives an empty vector.
    std::vector<unsigned> tlv(64);
    if (snd_ctl_elem_tlv_read(ctl, id, tlv.data(), static_cast<unsigned>(tlv.size() * sizeof(unsigned))) < 0) return {};
    unsigned *db = nullptr;
    if (snd_tlv_parse_dB_info(tlv.data(), static_cast<unsigned>(tlv.size() * sizeof(unsigned)), &db) <= 0) return {};
    // A TLV block is a type word, a length in bytes and then the data, so a length of 8 copies 2 +
    // 8 / 4 = 4 words. They must be copied because db points into the local buffer.
    return {db, db + 2 + db[1] / sizeof(unsigned)};
}

// The whole id (numid included) of the card's mixer control of that name
// and index 0: TLV reads go by numid, which not every card fills in from a
// name alone.
int FindControl(snd_ctl_t *ctl, const std::string &name, snd_ctl_elem_id_t *id) {
    snd_ctl_elem_list_t *list = nullptr;
    if (snd_ctl_elem_list_malloc(&list) < 0) return -ENOMEM;
    // The first call has no space for ids and only learns their count; the second, after
    // allocation, fills them in.
    int error = snd_ctl_elem_list(ctl, list);
    unsigned count = error < 0 ? 0 : snd_ctl_elem_list_get_count(list);
    if (error == 0 && count > 0 && (error = snd_ctl_elem_list_alloc_space(list, count)) == 0)
        error = snd_ctl_elem_list(ctl, list);
    if (error == 0) {
        // Holds until a match is found, so an empty list also answers -ENOENT, while a failed
        // listing keeps its own error.
        error = -ENOENT;
        for (unsigned i = 0; i < snd_ctl_elem_list_get_used(list); ++i) {
            if (snd_ctl_elem_list_get_interface(list, i) == SND_CTL_ELEM_IFACE_MIXER &&
                snd_ctl_elem_list_get_index(list, i) == 0 && name == snd_ctl_elem_list_get_name(list, i)) {
                snd_ctl_elem_list_get_id(list, i, id);
                error = 0;
                break;
            }
        }
    }
    // The id array belongs to the list but is allocated separately, so it must be released before
    // the list itself.
    snd_ctl_elem_list_free_space(list);
    snd_ctl_elem_list_free(list);
    return error;
}

}  // namespace

CardMixer::CardMixer(std::string cardName, snd_ctl_t *ctl, LogLine log)
    : fCardName(std::move(cardName)), fCtl(ctl), fLog(std::move(log)) {}

CardMixer::~CardMixer() {
    for (auto &control : fControls) control.reset();
    snd_ctl_close(fCtl);
}

int CardMixer::Open(const std::string &cardName, const DeviceTableEntry &entry, const LogLine &log,
                    std::unique_ptr<CardMixer> &mixer) {
    snd_ctl_t *ctl = nullptr;
    if (int error = snd_ctl_open(&ctl, cardName.c_str(), 0); error < 0) return error;
    // From here the mixer owns ctl and closes it in its destructor. A failed open returns earlier
    // and leaves the caller's pointer unchanged.
    mixer.reset(new CardMixer(cardName, ctl, log));
    for (auto value : kMixerValues) {
        const auto &spec = entry.Control(value);
        // An empty name means the table gives no control for this value, so it is skipped without
        // a log line.
        if (spec.name.empty()) continue;
        auto tell = [&](const std::string &why) {
            log("card " + cardName + ": control " + Quoted(spec.name) + " " + why + "; " + KeyOf(value) +
                " is not available");
        };
        snd_ctl_elem_id_t *id = nullptr;
        snd_ctl_elem_info_t *info = nullptr;
        if (snd_ctl_elem_id_malloc(&id) < 0 || snd_ctl_elem_info_malloc(&info) < 0) {
            // info is allocated last, so when either allocation fails only id can need freeing.
            if (id) snd_ctl_elem_id_free(id);
            tell("cannot be looked up (out of memory)");
            continue;
        }
        int error = FindControl(ctl, spec.name, id);
        if (error == 0) {
            snd_ctl_elem_info_set_id(info, id);
            error = snd_ctl_elem_info(ctl, info);
        }
        if (error < 0) {
            tell(error == -ENOENT ? "does not exist" : std::string("cannot be read (") + snd_strerror(error) + ")");
        } else if (snd_ctl_elem_info_get_type(info) != SND_CTL_ELEM_TYPE_INTEGER ||
                   !snd_ctl_elem_info_is_readable(info) || !snd_ctl_elem_info_is_writable(info) ||
                   snd_ctl_elem_info_get_count(info) < 1) {
            tell("is not a readable and writable integer control");
        } else {
            std::vector<unsigned> tlv;
            if (snd_ctl_elem_info_is_tlv_readable(info)) tlv = ReadTlv(ctl, id);
            ControlScale scale(value, snd_ctl_elem_info_get_min(info), snd_ctl_elem_info_get_max(info), std::move(tlv), spec);
            mixer->fControls[IndexOf(value)] =
                std::make_unique<Control>(value, spec.name, id, snd_ctl_elem_info_get_count(info), std::move(scale));
            // The Control now owns the id; clearing the pointer keeps the free below from
            // releasing it a second time.
            id = nullptr;
        }
        if (id) snd_ctl_elem_id_free(id);
        snd_ctl_elem_info_free(info);
    }
    // Answers 0 even when no control was usable, since the card itself did open.
    return 0;
}

std::int32_t CardMixer::Failed(Control &control, const char *what, int error) {
    auto result = IOReturnOfErrno(error);
    // One line until the control works again: a poller fails ten times a
    // second. A card that went away fails every call; its unplug says so.
    if (result != R::kNoDevice && !control.loggedFailure)
        fLog("card " + fCardName + ": " + what + " control " + Quoted(control.name) + " failed: " + snd_strerror(error));
    // Also set when the card is gone and nothing was logged. Only a successful Get or Set of this
    // control clears it.
    control.loggedFailure = true;
    return result;
}

std::int32_t CardMixer::Get(MixerValue which, std::int16_t &driverValue) {
    auto &slot = fControls[IndexOf(which)];
    if (!slot) return R::kUnsupported;
    auto &control = *slot;
    snd_ctl_elem_value_t *value = nullptr;
    // This storage is on the stack and goes away on return, so no path has to free it.
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_value_set_id(value, control.id);
    if (int error = snd_ctl_elem_read(fCtl, value); error < 0) return Failed(control, "reading", error);
    control.loggedFailure = false;
    // Channel 0 stands for the whole control; Set writes the same raw value to every channel.
    long raw = snd_ctl_elem_value_get_integer(value, 0);
    // If setting -100 wrote raw 40, and 40 would convert back to -96, this still answers -100 as
    // long as the control reads 40.
    if (control.lastSet && raw == control.lastRaw) {
        driverValue = *control.lastSet;
    } else {
        // Once the raw value differs, the remembered one is dropped for good. Even if the control
        // later returns to lastRaw, the converted value is answered until the next Set.
        control.lastSet.reset();
        driverValue = control.scale.DriverOf(raw);
    }
    return R::kSuccess;
}

std::int32_t CardMixer::Set(MixerValue which, std::int16_t driverValue) {
    auto &slot = fControls[IndexOf(which)];
    if (!slot) return R::kUnsupported;
    auto &control = *slot;
    long raw = control.scale.RawOf(driverValue);
    snd_ctl_elem_value_t *value = nullptr;
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_value_set_id(value, control.id);
    for (unsigned channel = 0; channel < control.channels; ++channel) snd_ctl_elem_value_set_integer(value, channel, raw);
    if (int error = snd_ctl_elem_write(fCtl, value); error < 0) {
        // After a failed write the old pair can no longer be relied on, so the next Get converts
        // what the control really holds.
        control.lastSet.reset();
        return Failed(control, "writing", error);
    }
    control.loggedFailure = false;
    // Recorded only after a successful write. lastRaw is the value requested, so if the card
    // settles on another one, the next Get sees the difference and converts.
    control.lastSet = driverValue;
    control.lastRaw = raw;
    return R::kSuccess;
}

}  // namespace CantorHostMachine

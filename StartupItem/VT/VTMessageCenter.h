// A message centre and its recipients. Registration is kept on both sides:
// the centre lists its recipients and each recipient keeps one tracker per
// centre, so either side may end first and the other is cleaned up. Every
// operation that changes both sides undoes its first half when the second
// fails.
#pragma once
#include <cstdint>
#include <exception>

#include "VTArray.h"
#include "VTErrors.h"

namespace VT {

template <class M>
class MessageRecipient;

template <class M>
class MessageCenter {
public:
    MessageCenter() : fNextMessageID(1) {}
    MessageCenter(const MessageCenter &) = delete;
    MessageCenter &operator=(const MessageCenter &) = delete;

    // The recipients stay alive and no longer refer to this centre.
    virtual ~MessageCenter() noexcept(false) {
        std::exception_ptr failure;
        for (UInt32 index = fRecipients.GetCount(); index-- > 0;) {
            try {
                fRecipients[index]->ForgetMessageCenter(this);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure && MayThrowFromDestructor()) std::rethrow_exception(failure);
    }

    virtual void RegisterRecipient(MessageRecipient<M> *recipient) {
        const UInt32 index = fRecipients.Append(recipient);
        try {
            recipient->RememberMessageCenter(this);
        } catch (...) {
            fRecipients.Delete(index);
            throw;
        }
    }

    // A recipient that is not registered is ignored.
    virtual void UnregisterRecipient(MessageRecipient<M> *recipient) {
        UInt32 index = fRecipients.GetCount();
        while (index > 0 && fRecipients[index - 1] != recipient) --index;
        if (index == 0) return;
        --index;
        recipient->ForgetMessageCenter(this);
        try {
            fRecipients.Delete(index);
        } catch (...) {
            recipient->RememberMessageCenter(this);
            throw;
        }
    }

    virtual bool IsRegistered(MessageRecipient<M> *recipient) const { return fRecipients.Contains(recipient); }

    virtual UInt32 CountRecipients() const { return fRecipients.GetCount(); }

    virtual void GetNextMessageID(UInt64 &outMessageID) const { outMessageID = fNextMessageID; }

    // Recipients must not register or unregister while this runs.
    virtual void DistributeMessage(const M &message, UInt64 floor) {
        const UInt64 messageID = fNextMessageID++;
        const UInt32 count = fRecipients.GetCount();
        for (UInt32 index = count; index-- > 0;) {
            fRecipients[index]->ReceiveMessageIf(message, this, messageID, floor);
        }
    }

private:
    Array<MessageRecipient<M> *> fRecipients;
    UInt64 fNextMessageID;
};

template <class M>
class MessageRecipient {
public:
    struct MessageCenterTracker {
        UInt64 fLastMessageID;  // 0 until a message from the centre arrived
        MessageCenter<M> *fCenter;
    };
    typedef Array<MessageCenterTracker> TrackerArray;

    MessageRecipient() = default;
    MessageRecipient(const MessageRecipient &) = delete;
    MessageRecipient &operator=(const MessageRecipient &) = delete;

    virtual void RememberMessageCenter(MessageCenter<M> *center) { fTrackers.Append(MessageCenterTracker{0, center}); }

    virtual void ForgetMessageCenter(const MessageCenter<M> *center) {
        for (UInt32 index = fTrackers.GetCount(); index-- > 0;) {
            if (fTrackers[index].fCenter == center) {
                fTrackers.Delete(index);
                return;
            }
        }
    }

    // Delivers when this recipient's last id from the centre reaches the
    // floor; a floor of 0 lets every registered recipient receive it.
    virtual void ReceiveMessageIf(const M &message, MessageCenter<M> *center, UInt64 messageID, UInt64 floor) {
        MessageCenterTracker wanted{0, center};
        fTrackers.ForEach(FindTrackerByCenter, reinterpret_cast<uintptr_t>(&wanted));
        if (wanted.fLastMessageID < floor) return;
        ReceiveMessage(message);
        wanted.fLastMessageID = messageID;
        fTrackers.ForEach(SetTrackerIDByCenter, reinterpret_cast<uintptr_t>(&wanted));
    }

    // Leaves every centre it is registered with.
    virtual ~MessageRecipient() noexcept(false) {
        std::exception_ptr failure;  // the others are still left before it goes on
        for (UInt32 index = fTrackers.GetCount(); index-- > 0;) {
            if (index >= fTrackers.GetCount()) continue;
            MessageCenterTracker tracker = fTrackers[index];
            try {
                tracker.fCenter->UnregisterRecipient(this);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure && MayThrowFromDestructor()) std::rethrow_exception(failure);
    }

    virtual void ReceiveMessage(const M &message) = 0;

    static bool FindTrackerByCenter(TrackerArray &, UInt32, MessageCenterTracker &tracker, uintptr_t refValue) {
        MessageCenterTracker *wanted = reinterpret_cast<MessageCenterTracker *>(refValue);
        if (tracker.fCenter != wanted->fCenter) return true;
        wanted->fLastMessageID = tracker.fLastMessageID;
        return false;
    }

    static bool SetTrackerIDByCenter(TrackerArray &, UInt32, MessageCenterTracker &tracker, uintptr_t refValue) {
        MessageCenterTracker *wanted = reinterpret_cast<MessageCenterTracker *>(refValue);
        if (tracker.fCenter != wanted->fCenter) return true;
        tracker.fLastMessageID = wanted->fLastMessageID;
        return false;
    }

private:
    TrackerArray fTrackers;
};

}  // namespace VT

// The message that a service's last reference is being given back, and the
// recipient that watches one service for it.
#pragma once
#include "VTMessageCenter.h"

namespace VT {

struct IOServiceGoneDeadMessage {
    unsigned int service;  // io_service_t
};

typedef MessageCenter<IOServiceGoneDeadMessage> IOServiceGoneDeadMessageCenter;

class IOServiceGoneDeadMessageRecipient : public MessageRecipient<IOServiceGoneDeadMessage> {
public:
    // Registers with the centre; if that fails, nothing stays registered.
    IOServiceGoneDeadMessageRecipient(unsigned int service, IOServiceGoneDeadMessageCenter &center);
    ~IOServiceGoneDeadMessageRecipient() noexcept(false) override;

    void ReceiveMessage(const IOServiceGoneDeadMessage &message) override;
    virtual void AcquireNewService(unsigned int service);
    virtual bool ServiceIsAlive() const;

private:
    unsigned int fService;  // 0 once known dead
};

}  // namespace VT

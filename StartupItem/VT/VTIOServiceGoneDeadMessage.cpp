#include "VTIOServiceGoneDeadMessage.h"

namespace VT {

IOServiceGoneDeadMessageRecipient::IOServiceGoneDeadMessageRecipient(unsigned int service, IOServiceGoneDeadMessageCenter &center)
    : fService(service) {
    center.RegisterRecipient(this);
}

IOServiceGoneDeadMessageRecipient::~IOServiceGoneDeadMessageRecipient() noexcept(false) = default;

void IOServiceGoneDeadMessageRecipient::ReceiveMessage(const IOServiceGoneDeadMessage &message) {
    if (message.service == fService) fService = 0;
}

void IOServiceGoneDeadMessageRecipient::AcquireNewService(unsigned int service) { fService = service; }

bool IOServiceGoneDeadMessageRecipient::ServiceIsAlive() const { return fService != 0; }

}  // namespace VT

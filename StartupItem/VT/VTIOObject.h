// Scoped owners of IOKit object handles. A service wrapper announces the
// service's death through its centre when it gives back the last reference,
// so wrappers that still depend on the service leave it alone.
#pragma once
#include <IOKit/IOKitLib.h>

#include "VTIOServiceGoneDeadMessage.h"
#include "VTSystemWrapper.h"

namespace VT {

class IOObject : public SystemWrapper<unsigned int> {
public:
    // Takes over the creator's reference; a handle of 0 is thrown as 1044.
    explicit IOObject(io_object_t object);
    virtual ~IOObject() noexcept(false);
};

class IOService : public IOObject {
public:
    IOService(io_service_t service, IOServiceGoneDeadMessageCenter &center);
    ~IOService() noexcept(false) override;

private:
    IOServiceGoneDeadMessageCenter &fCenter;
};

}  // namespace VT

// Scoped owners of IOKit plug-ins and of the interfaces queried from them.
#pragma once
#include <CoreFoundation/CFUUID.h>
#include <IOKit/IOCFPlugIn.h>

#include "VTErrors.h"
#include "VTIOServiceGoneDeadMessage.h"
#include "VTSystemWrapper.h"

namespace VT {

// Owns a plug-in made for a service; destroys it only while the service is
// alive.
class IOCFPlugInInterfaceWrapper : public SystemWrapper<IOCFPlugInInterfaceStruct **>, public IOServiceGoneDeadMessageRecipient {
public:
    IOCFPlugInInterfaceWrapper(io_service_t service, IOCFPlugInInterfaceStruct **plugIn, IOServiceGoneDeadMessageCenter &center);
    ~IOCFPlugInInterfaceWrapper() noexcept(false) override;

private:
    io_service_t fService;
};

class ServicePlugInInterface : public IOCFPlugInInterfaceWrapper {
public:
    ServicePlugInInterface(io_service_t service, CFUUIDRef plugInType, IOServiceGoneDeadMessageCenter &center);
    ~ServicePlugInInterface() noexcept(false) override;

    static IOCFPlugInInterfaceStruct **CallIOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef plugInType);
};

// Holds one reference to an interface asked of a plug-in.
template <class I>
class ServiceInterface {
public:
    ServiceInterface(IOCFPlugInInterfaceStruct **plugIn, CFUUIDRef interfaceID) : fInterface(CallQueryInterface(plugIn, interfaceID)) {}
    ~ServiceInterface() { (*fInterface.Get())->Release(fInterface.Get()); }
    ServiceInterface(const ServiceInterface &) = delete;
    ServiceInterface &operator=(const ServiceInterface &) = delete;

    I **Get() const { return fInterface.Get(); }

    static I **CallQueryInterface(IOCFPlugInInterfaceStruct **plugIn, CFUUIDRef interfaceID) {
        I **answer = nullptr;
        HRESULT result = (*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(interfaceID), reinterpret_cast<LPVOID *>(&answer));
        if (result != 0 || answer == nullptr) ThrowErrorFunc(kErrInterfaceQueryFailed);
        return answer;
    }

private:
    SystemWrapper<I **> fInterface;
};

}  // namespace VT

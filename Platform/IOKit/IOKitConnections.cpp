// User-client connections: open and close, both families of method calls,
// notification ports and mapped queue memory.
#include <IOKit/IOKitLib.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "Client/Mappings.h"
#include "Client/Objects.h"

using namespace IOKitClient;
using namespace CantorEmulator;

namespace {

// One method call in the form both families share: each entry point fills in what its signature
// offers, leaves the rest at defaults that mean none, and hands it to Perform. The pointers are
// borrowed from the caller or from the entry point's local vectors, so a MethodCall must not
// outlive the function that built it.
struct MethodCall {
    std::uint32_t selector = 0;
    // Width of a scalar on the caller's side: 64 for the IOConnectCall functions, 32 for the
    // IOConnectMethod ones. The values travel as 64-bit integers either way.
    std::uint32_t scalarBits = 64;
    const std::uint64_t *inputs = nullptr;
    std::uint32_t inputCount = 0;
    const void *structInput = nullptr;
    std::size_t structInputSize = 0;
    std::uint64_t *outputs = nullptr;  // room for outputCapacity scalars
    std::uint32_t outputCapacity = 0;
    std::size_t structOutputCapacity = 0;
    const char *entryPoint = "";
};

// The request and reply of this thread's calls, kept from call to call so
// that a call allocates nothing once they have grown.
struct CallBuffers {
    CallMethodRequest request;
    CallMethodReply reply;
};

// One instance per thread, so calls on different threads do not share a request or reply. The next
// call on the same thread overwrites both, which is why Perform copies the results out before it
// returns.
CallBuffers &Buffers() {
    thread_local CallBuffers buffers;
    return buffers;
}

// Performs one call; on success *produced holds the number of output scalars
// written to call.outputs and *structOutputSize the structure bytes written.
IOReturn Perform(io_connect_t connect, const MethodCall &call, std::uint32_t *produced, void *structOutput,
                 std::size_t *structOutputSize) {
    auto connection = LookupConnection(connect);
    if (!connection) return kIOReturnBadArgument;
    if (call.structInputSize && !call.structInput) return kIOReturnBadArgument;
    // The buffers still hold the previous call's values. A request field that is not set again
    // below would carry over into this call.
    auto &[request, reply] = Buffers();
    request.connection = connection->fId;
    request.selector = call.selector;
    request.scalarBits = call.scalarBits;
    // Without scalars this is an empty range, even from a null pointer. A null array with a
    // non-zero count must be turned away by the entry point, since only the structure input is
    // checked here.
    request.scalarInputs.assign(call.inputs, call.inputs + call.inputCount);
    auto *bytes = static_cast<const std::uint8_t *>(call.structInput);
    request.structInput.assign(bytes, bytes + (call.structInputSize ? call.structInputSize : 0));
    request.scalarOutputCount = call.outputCapacity;
    // The capacity goes out as a 32-bit number, so larger ones are clamped: a plain cast would cut
    // 0x100000010 down to 0x10 and announce room for only 16 bytes.
    request.structOutputCapacity = static_cast<std::uint32_t>(std::min<std::size_t>(call.structOutputCapacity, 0xFFFFFFFFu));
    request.entryPoint.assign(call.entryPoint);
    if (!connection->fLink->Call(request, reply)) return kLinkGone;
    if (reply.result != kIOReturnSuccess) return reply.result;
    // Checked before anything is copied, because the copies below rely on the reply's lengths:
    // with room for 2 scalars and a reply of 3, the caller gets kIOReturnMessageTooLarge and its
    // arrays stay untouched.
    if (reply.scalarOutputs.size() > call.outputCapacity || reply.structOutput.size() > call.structOutputCapacity)
        return kIOReturnMessageTooLarge;
    if (!reply.scalarOutputs.empty()) std::copy(reply.scalarOutputs.begin(), reply.scalarOutputs.end(), call.outputs);
    if (produced) *produced = static_cast<std::uint32_t>(reply.scalarOutputs.size());
    if (!reply.structOutput.empty()) {
        // The entry points give a capacity of 0 when they have no buffer, so the length check
        // above already refuses such a reply. This covers a caller that states a capacity without
        // a buffer.
        if (!structOutput) return kIOReturnBadArgument;
        std::memcpy(structOutput, reply.structOutput.data(), reply.structOutput.size());
    }
    if (structOutputSize) *structOutputSize = reply.structOutput.size();
    return kIOReturnSuccess;
}

// Names and mappings are made in this process, so opening, mapping or unmapping for another task
// is refused.
bool IsOwnTask(task_port_t task) { return task == mach_task_self(); }

}  // namespace

extern "C" {

// Asks the machine to open the service and gives the caller a port name for the new connection.
// The ConnectionObject is built with the entry's link, over which later calls go, and with the
// entry itself, which IOConnectGetService reads. *connect is written only on success.
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type, io_connect_t *connect) {
    auto entry = LookupEntry(service);
    if (!entry || !connect || !IsOwnTask(owningTask)) return kIOReturnBadArgument;
    ServiceOpenRequest request;
    request.entry = entry->fId;
    request.type = type;
    auto reply = entry->fLink->Call(request);
    if (!reply) return kLinkGone;
    if (reply->result != kIOReturnSuccess) return reply->result;
    *connect = PortNames::Shared().Insert(std::make_shared<ConnectionObject>(entry->fLink, reply->connection, entry));
    return kIOReturnSuccess;
}

// Closes the connection first, then gives up one reference to its name, even when closing fails;
// the result is that of the close. After an IOConnectAddRef the name can outlive this call and
// then leads to a closed connection.
kern_return_t IOServiceClose(io_connect_t connect) {
    auto connection = LookupConnection(connect);
    if (!connection) return kIOReturnBadArgument;
    IOReturn result = connection->Close();
    PortNames::Shared().ModRefs(connect, -1);
    return result;
}

// The lookup comes first, so a name that is not a connection's is refused with its reference count
// unchanged.
kern_return_t IOConnectAddRef(io_connect_t connect) {
    return LookupConnection(connect) && PortNames::Shared().ModRefs(connect, +1) == KERN_SUCCESS ? kIOReturnSuccess : kIOReturnBadArgument;
}

// Gives up a reference without calling Close itself; IOServiceClose is the explicit close.
kern_return_t IOConnectRelease(io_connect_t connect) {
    return LookupConnection(connect) && PortNames::Shared().ModRefs(connect, -1) == KERN_SUCCESS ? kIOReturnSuccess : kIOReturnBadArgument;
}

kern_return_t IOConnectGetService(io_connect_t connect, io_service_t *service) {
    auto connection = LookupConnection(connect);
    if (!connection || !service) return kIOReturnBadArgument;
    *service = NameForEntry(connection->fLink, connection->fService->fId);
    return kIOReturnSuccess;
}

// Tells the driver's side which data-queue port to signal; MACH_PORT_NULL is sent as port 0. A
// real port is added to the connection before the request goes out, and a refusal there ends the
// call with kIOReturnNotOpen.
kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port, uintptr_t reference) {
    auto connection = LookupConnection(connect);
    if (!connection) return kIOReturnBadArgument;
    std::shared_ptr<DataQueuePortObject> portObject;
    if (port != MACH_PORT_NULL) {
        portObject = LookupDataQueuePort(port);
        // Port numbers are handed out over a link when the port is registered, so a number from
        // another link could mean nothing, or a different port, on this one.
        if (!portObject || portObject->fLink != connection->fLink) return kIOReturnBadArgument;
        if (!connection->AddPort(portObject)) return kIOReturnNotOpen;
    }
    SetNotificationPortRequest request;
    request.connection = connection->fId;
    request.type = type;
    request.port = portObject ? portObject->fPort : 0;
    request.reference = reference;
    auto reply = connection->fLink->Call(request);
    return reply ? reply->result : kLinkGone;
}

// The machine answers with a size and a file descriptor, which is mapped shared so that both sides
// see each other's writes. Address and size reach the caller only once the mapping is recorded.
kern_return_t IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, task_port_t intoTask, mach_vm_address_t *atAddress,
                                 mach_vm_size_t *ofSize, IOOptionBits options) {
    auto connection = LookupConnection(connect);
    if (!connection || !atAddress || !ofSize || !IsOwnTask(intoTask)) return kIOReturnBadArgument;
    if (connection->IsClosed()) return kIOReturnNotOpen;
    MapMemoryRequest request;
    request.connection = connection->fId;
    request.memoryType = memoryType;
    int fd = -1;
    // The -1 sends no descriptor along. One that is received lands in fd and belongs to this
    // function, which has to close it on each path.
    auto reply = connection->fLink->Call(request, -1, &fd);
    if (!reply) return kLinkGone;
    // A success without a descriptor or with size 0 leaves nothing to map and becomes
    // kIOReturnVMError; an error from the machine is passed on unchanged.
    if (reply->result != kIOReturnSuccess || fd < 0 || reply->size == 0) {
        if (fd >= 0) close(fd);
        return reply->result != kIOReturnSuccess ? reply->result : kIOReturnVMError;
    }
    void *memory = mmap(nullptr, reply->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps the memory by itself, so the descriptor can go whether or not mmap worked.
    close(fd);
    if (memory == MAP_FAILED) return kIOReturnNoMemory;
    // IOConnectUnmapMemory needs this record for the size, connection id and link. The data-queue
    // functions also take the size from here as the bound for their reads, in preference to the
    // one in the queue's header.
    Mappings::Shared().Add(memory, Mapping{connect, connection->fId, memoryType, static_cast<std::size_t>(reply->size), connection->fLink});
    *atAddress = reinterpret_cast<mach_vm_address_t>(memory);
    *ofSize = reply->size;
    return kIOReturnSuccess;
}

kern_return_t IOConnectUnmapMemory(io_connect_t connect, uint32_t memoryType, task_port_t fromTask, mach_vm_address_t atAddress) {
    if (!IsOwnTask(fromTask)) return kIOReturnBadArgument;
    auto *address = reinterpret_cast<void *>(atAddress);
    Mapping mapping;
    // Works after the connection was closed: the mapping is the task's until
    // it is unmapped.
    if (!Mappings::Shared().Take(address, connect, memoryType, mapping)) return kIOReturnBadArgument;
    // The record is taken out before the address is released, because the system may give the same
    // address to a new mapping straight away.
    munmap(address, mapping.size);
    UnmapMemoryRequest request;
    request.connection = mapping.connectionId;
    request.memoryType = memoryType;
    // The reply is not looked at: the memory has already left this process, so the unmap succeeds
    // even when the link is gone.
    mapping.link->Call(request);
    return kIOReturnSuccess;
}

// Both output counts work in two directions: capacity on entry, amount produced on success,
// unchanged on failure. With *outputCnt at 4 and a reply of 2 scalars, the caller reads back 2.
kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t *input, uint32_t inputCnt, const void *inputStruct,
                                  size_t inputStructCnt, uint64_t *output, uint32_t *outputCnt, void *outputStruct, size_t *outputStructCnt) {
    if (inputCnt && !input) return kIOReturnBadArgument;
    MethodCall call;
    call.selector = selector;
    call.scalarBits = 64;
    call.inputs = input;
    call.inputCount = inputCnt;
    call.structInput = inputStruct;
    call.structInputSize = inputStructCnt;
    call.outputs = output;
    // An array without a count, or a count without an array, is room for nothing; a reply with
    // scalars then fails in Perform instead of being dropped silently.
    call.outputCapacity = (outputCnt && output) ? *outputCnt : 0;
    call.structOutputCapacity = (outputStructCnt && outputStruct) ? *outputStructCnt : 0;
    call.entryPoint = "IOConnectCallMethod";
    uint32_t scalars = 0;
    size_t produced = 0;
    IOReturn result = Perform(connection, call, &scalars, outputStruct, &produced);
    if (result != kIOReturnSuccess) return result;
    if (outputCnt) *outputCnt = scalars;
    if (outputStructCnt) *outputStructCnt = produced;
    return kIOReturnSuccess;
}

// Leaves the structure capacity at 0, so a reply that carries structure bytes is refused as too
// large.
kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector, const uint64_t *input, uint32_t inputCnt, uint64_t *output,
                                        uint32_t *outputCnt) {
    if (inputCnt && !input) return kIOReturnBadArgument;
    MethodCall call;
    call.selector = selector;
    call.inputs = input;
    call.inputCount = inputCnt;
    call.outputs = output;
    call.outputCapacity = (outputCnt && output) ? *outputCnt : 0;
    call.entryPoint = "IOConnectCallScalarMethod";
    uint32_t scalars = 0;
    IOReturn result = Perform(connection, call, &scalars, nullptr, nullptr);
    if (result != kIOReturnSuccess) return result;
    if (outputCnt) *outputCnt = scalars;
    return kIOReturnSuccess;
}

// Leaves the scalar capacity at 0, so a reply with scalars is refused. A null inputStruct with a
// non-zero size is caught in Perform.
kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void *inputStruct, size_t inputStructCnt,
                                        void *outputStruct, size_t *outputStructCnt) {
    MethodCall call;
    call.selector = selector;
    call.structInput = inputStruct;
    call.structInputSize = inputStructCnt;
    call.structOutputCapacity = (outputStructCnt && outputStruct) ? *outputStructCnt : 0;
    call.entryPoint = "IOConnectCallStructMethod";
    size_t produced = 0;
    IOReturn result = Perform(connection, call, nullptr, outputStruct, &produced);
    if (result == kIOReturnSuccess && outputStructCnt) *outputStructCnt = produced;
    return result;
}

// The 32-bit era: every scalar is a 32-bit int on the caller's side.

kern_return_t IOConnectMethodScalarIScalarO(io_connect_t connect, unsigned int index, IOItemCount scalarInputCount,
                                            IOItemCount scalarOutputCount, ...) {
    MethodCall call;
    call.selector = index;
    call.scalarBits = 32;
    call.outputCapacity = scalarOutputCount;
    call.entryPoint = "IOConnectMethodScalarIScalarO";
    std::vector<std::uint64_t> inputs(scalarInputCount), outputs(scalarOutputCount);
    std::vector<int *> outs(scalarOutputCount);
    va_list args;
    va_start(args, scalarOutputCount);
    // Read as unsigned, so -1 is sent as 0xFFFFFFFF and not sign-extended to 64 bits. The inputs
    // must be read before the output pointers, in the order the caller passed them.
    for (auto &input : inputs) input = va_arg(args, unsigned int);
    for (auto &out : outs) out = va_arg(args, int *);
    va_end(args);
    // Done before the call goes out, so a null pointer has no effect on the driver, and after
    // va_end, which must run on each path.
    for (int *out : outs)
        if (!out) return kIOReturnBadArgument;
    call.inputs = inputs.data();
    call.inputCount = scalarInputCount;
    call.outputs = outputs.data();
    std::uint32_t produced = 0;
    IOReturn result = Perform(connect, call, &produced, nullptr, nullptr);
    if (result != kIOReturnSuccess) return result;
    // Only scalars present in the reply are stored; the remaining pointers' targets keep their
    // values. The low 32 bits survive, so 0xFFFFFFFF comes back as -1.
    for (std::size_t i = 0; i < produced; ++i) *outs[i] = static_cast<int>(static_cast<std::uint32_t>(outputs[i]));
    return kIOReturnSuccess;
}

kern_return_t IOConnectMethodScalarIStructureO(io_connect_t connect, unsigned int index, IOItemCount scalarInputCount,
                                               IOByteCount *structureSize, ...) {
    MethodCall call;
    call.selector = index;
    call.scalarBits = 32;
    call.entryPoint = "IOConnectMethodScalarIStructureO";
    std::vector<std::uint64_t> inputs(scalarInputCount);
    va_list args;
    va_start(args, structureSize);
    for (auto &input : inputs) input = va_arg(args, unsigned int);
    // The structure pointer follows the scalars, so a wrong scalarInputCount would make this read
    // a different argument.
    void *structure = va_arg(args, void *);
    va_end(args);
    if (!structureSize) return kIOReturnBadArgument;
    call.inputs = inputs.data();
    call.inputCount = scalarInputCount;
    call.structOutputCapacity = structure ? *structureSize : 0;
    std::size_t produced = 0;
    IOReturn result = Perform(connect, call, nullptr, structure, &produced);
    // Perform has held produced to the capacity taken from *structureSize, so the narrowing loses
    // nothing.
    if (result == kIOReturnSuccess) *structureSize = static_cast<IOByteCount>(produced);
    return result;
}

// Input only: both output capacities stay 0, so a reply with output is refused. The size is a
// named argument, while the structure pointer comes last in the variadic list.
kern_return_t IOConnectMethodScalarIStructureI(io_connect_t connect, unsigned int index, IOItemCount scalarInputCount,
                                               IOByteCount structureSize, ...) {
    MethodCall call;
    call.selector = index;
    call.scalarBits = 32;
    call.entryPoint = "IOConnectMethodScalarIStructureI";
    std::vector<std::uint64_t> inputs(scalarInputCount);
    va_list args;
    va_start(args, structureSize);
    for (auto &input : inputs) input = va_arg(args, unsigned int);
    call.structInput = va_arg(args, const void *);
    va_end(args);
    call.inputs = inputs.data();
    call.inputCount = scalarInputCount;
    call.structInputSize = structureSize;
    return Perform(connect, call, nullptr, nullptr, nullptr);
}

// Needs no variadic list, as there are no scalars. Without an output buffer or size the capacity
// is 0, and *structureOutputSize changes only on success.
kern_return_t IOConnectMethodStructureIStructureO(io_connect_t connect, unsigned int index, IOItemCount structureInputSize,
                                                  IOByteCount *structureOutputSize, void *inputStructure, void *ouputStructure) {
    MethodCall call;
    call.selector = index;
    call.scalarBits = 32;
    call.entryPoint = "IOConnectMethodStructureIStructureO";
    call.structInput = inputStructure;
    call.structInputSize = structureInputSize;
    call.structOutputCapacity = (structureOutputSize && ouputStructure) ? *structureOutputSize : 0;
    std::size_t produced = 0;
    IOReturn result = Perform(connect, call, nullptr, ouputStructure, &produced);
    if (result == kIOReturnSuccess && structureOutputSize) *structureOutputSize = static_cast<IOByteCount>(produced);
    return result;
}

}  // extern "C"

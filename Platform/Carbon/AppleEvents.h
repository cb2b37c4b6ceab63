// Apple Event Manager: descriptors, events and sending. The one event the
// system sends, restart ('aevt'/'rest') to the system process, is handed to
// the system's own reboot service: logind's Reboot on the system D-Bus,
// with interactive authorization allowed when the send mode lets the
// service interact with the person. The call waits for logind's answer
// (also with kAENoReply, which only means no reply record), so a refusal
// comes back as a status:
//   errAEPrivilegeError  logind (polkit) refused it
//   errAEEventNotHandled no such service or method, or another event
//   errAETimeout         no answer in time
//   connectionInvalid    no system bus
//   errAEEventFailed     any other failure
#pragma once
#include <Carbon/Processes.h>

CF_EXTERN_C_BEGIN

typedef FourCharCode DescType;
typedef FourCharCode AEEventClass;
typedef FourCharCode AEEventID;
typedef SInt16 AEReturnID;
typedef SInt32 AETransactionID;
typedef SInt32 AESendMode;
typedef SInt16 AESendPriority;

typedef struct OpaqueAEDataStorageType *AEDataStorage;
typedef struct AEDesc {
    DescType descriptorType;
    AEDataStorage dataHandle;
} AEDesc;
typedef AEDesc AEAddressDesc;
typedef AEDesc AppleEvent;

typedef Boolean (*AEIdleProcPtr)(void *theEvent, SInt32 *sleepTime, void **mouseRgn);
typedef AEIdleProcPtr AEIdleUPP;
typedef Boolean (*AEFilterProcPtr)(void *theEvent, SInt32 returnID, SInt32 transactionID, const AEAddressDesc *sender);
typedef AEFilterProcPtr AEFilterUPP;

enum {
    typeNull = 0x6E756C6C,         // 'null'
    typeAppleEvent = 0x61657674,   // 'aevt'
    kCoreEventClass = 0x61657674,  // 'aevt'
    kAERestart = 0x72657374,       // 'rest'
};
enum {
    kAutoGenerateReturnID = -1,
    kAnyTransactionID = 0,
};
enum {
    kAENoReply = 0x00000001,
    kAEQueueReply = 0x00000002,
    kAEWaitReply = 0x00000003,
    kAENeverInteract = 0x00000010,
    kAECanInteract = 0x00000020,
    kAEAlwaysInteract = 0x00000030,
};
enum { kAENormalPriority = 0 };
enum {
    kAEDefaultTimeout = -1,
    kNoTimeOut = -2,
};
enum {
    errAECoercionFail = -1700,
    errAEWrongDataType = -1703,
    errAENotAEDesc = -1704,
    errAEEventNotHandled = -1708,
    errAETimeout = -1712,
    errAEEventFailed = -10000,
    errAEPrivilegeError = -10004,
};

void AEInitializeDesc(AEDesc *desc);
OSErr AECreateDesc(DescType typeCode, const void *dataPtr, Size dataSize, AEDesc *result);
OSErr AEDisposeDesc(AEDesc *theAEDesc);
Size AEGetDescDataSize(const AEDesc *theAEDesc);
OSErr AEGetDescData(const AEDesc *theAEDesc, void *dataPtr, Size maximumSize);
OSErr AECreateAppleEvent(AEEventClass theAEEventClass, AEEventID theAEEventID, const AEAddressDesc *target, AEReturnID returnID,
                         AETransactionID transactionID, AppleEvent *result);
OSErr AESend(const AppleEvent *theAppleEvent, AppleEvent *reply, AESendMode sendMode, AESendPriority sendPriority, SInt32 timeOutInTicks,
             AEIdleUPP idleProc, AEFilterUPP filterProc);

CF_EXTERN_C_END

// Carbon events: the application event target and its event loop, with the
// one event this system uses, the application-launched event.
//
// The application event loop runs on the thread that calls
// RunApplicationEventLoop and sleeps until something happens: it posts
// kEventAppLaunched for each process that appeared in the session since
// the first handler for that event was installed on this thread (or since
// the loop began), to every handler installed for it. QuitApplicationEventLoop
// from a handler ends the loop that called the handler; from any other
// thread it ends every running loop.
#pragma once
#include <Carbon/Processes.h>

CF_EXTERN_C_BEGIN

typedef UInt32 EventParamName;
typedef UInt32 EventParamType;
typedef unsigned long ByteCount;
typedef unsigned long ItemCount;

typedef struct OpaqueEventRef *EventRef;
typedef struct OpaqueEventTargetRef *EventTargetRef;
typedef struct OpaqueEventHandlerRef *EventHandlerRef;
typedef struct OpaqueEventHandlerCallRef *EventHandlerCallRef;

typedef OSStatus (*EventHandlerProcPtr)(EventHandlerCallRef inHandlerCallRef, EventRef inEvent, void *inUserData);
typedef EventHandlerProcPtr EventHandlerUPP;

typedef struct EventTypeSpec {
    UInt32 eventClass;
    UInt32 eventKind;
} EventTypeSpec;

enum {
    kEventClassApplication = 0x6170706C,  // 'appl'
    kEventAppLaunched = 5,
    kEventParamProcessID = 0x70736E20,  // 'psn '
};

enum {
    eventInternalErr = -9868,
    eventParameterNotFoundErr = -9870,
    eventNotHandledErr = -9874,
};

EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr userRoutine);
void DisposeEventHandlerUPP(EventHandlerUPP userUPP);

EventTargetRef GetApplicationEventTarget(void);
OSStatus InstallEventHandler(EventTargetRef inTarget, EventHandlerUPP inHandler, ItemCount inNumTypes, const EventTypeSpec *inList,
                             void *inUserData, EventHandlerRef *outRef);
OSStatus RemoveEventHandler(EventHandlerRef inHandlerRef);
#define InstallApplicationEventHandler(h, n, l, u, r) InstallEventHandler(GetApplicationEventTarget(), (h), (n), (l), (u), (r))

UInt32 GetEventClass(EventRef inEvent);
UInt32 GetEventKind(EventRef inEvent);
OSStatus GetEventParameter(EventRef inEvent, EventParamName inName, EventParamType inDesiredType, EventParamType *outActualType,
                           ByteCount inBufferSize, ByteCount *outActualSize, void *outData);

void RunApplicationEventLoop(void);
void QuitApplicationEventLoop(void);

CF_EXTERN_C_END

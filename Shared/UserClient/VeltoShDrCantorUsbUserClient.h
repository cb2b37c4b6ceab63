// The connection to the Cantor driver's user client: finds the user-client
// service by class name, opens a connection, performs the driver's methods
// and can run a listener thread on the driver's data queue.
//
// Built twice from this source: with CANTOR_USERCLIENT_32BIT_CALLS=1 the
// driver calls go through the 32-bit era entry points (the service's build),
// otherwise through the 64-bit ones, whose scalars are zero-extended.
#pragma once
#include <CantorDriverLink.h>
#include <Foundation/NSObject.h>
#include <IOKit/IODataQueueClient.h>
#include <IOKit/IOKitLib.h>

#include <pthread.h>

#include <atomic>

#include "UcMsgData.h"

// A listener: a thread entry that gets the user client.
typedef void *(*VeltoUserClientListener)(void *userClient);

class VeltoShDrCantorUsbUserClient : public NSObject {
public:
    VeltoShDrCantorUsbUserClient *init();

    // 0 when connected (and the listener running, when one was given), else
    // kIOReturnError with nothing of this call left open. A connection and
    // listener that are still recorded are closed and joined first; but with
    // a listener, a recorded connection whose listener has ended by itself
    // (its device went away) is set aside for CloseReplacedConnection, so
    // that an attach's values do not wait for its close. Without a listener
    // it first waits 12 ticks.
    IOReturn Connect(const char *className, VeltoUserClientListener listener);
    // The same with the first service of the class below `entry` (its
    // children, their children, ...) instead of the first in the registry:
    // the connection then belongs to that device when several are attached.
    IOReturn Connect(io_registry_entry_t entry, const char *className, VeltoUserClientListener listener);
    // Ends the listener (waking it if the driver does not), then closes the
    // connection, and one set aside by Connect; the result of closing the
    // recorded one.
    IOReturn Disconnect();
    // Sends Close to the connection that a Connect set aside and closes it;
    // nothing when there is none. A later Connect, a Disconnect and the
    // object's end do it too.
    void CloseReplacedConnection();

    IOReturn Open();
    IOReturn Close();
    IOReturn GetProperty(UInt32 propertyId, UInt32 *value);
    IOReturn SetProperty(UInt32 propertyId, UInt32 value);
    IOReturn GetData(UInt32 dataId, UcMsgData *data);
    IOReturn SetData(UInt32 dataId, const UcMsgData *data);
    IOReturn SendMessage(UInt32 message);
    // The property of the first service of the class, autoreleased; or null.
    CFTypeRef getRegistryEntryProperty(CFStringRef key, const char *driverClass);

    // What the listener thread reads while the owner may change it.
    io_connect_t GetConnection() const { return fConnection.load(); }
    Boolean KeepListening() const { return fKeepListening.load(); }

protected:
    void dealloc() override;

    pthread_t fDataQueueThread{};
    bool fHasDataQueueThread = false;
    std::atomic<io_connect_t> fConnection{IO_OBJECT_NULL};
    std::atomic<bool> fKeepListening{true};

private:
    // The steps both forms of Connect share: before the search, and once the
    // service is known (its reference is consumed).
    void BeginConnect(VeltoUserClientListener listener);
    IOReturn ConnectToService(io_service_t service, VeltoUserClientListener listener);

    // The recorded listener's run, which notes when the listener has returned.
    struct ListenerRun;
    static void *RunListener(void *run);
    void JoinListener();
    ListenerRun *fListenerRun = nullptr;
    // A connection replaced by Connect, whose listener had already ended.
    io_connect_t fReplacedConnection = IO_OBJECT_NULL;
};

// Sets up a data queue on the connection: a notification port registered
// with the given notification type, and the queue memory (type 0) mapped
// anywhere. The port is destroyed again when a later step fails.
IOReturn AllocateMachPort(io_connect_t connection, UInt32 type, mach_port_t *port, IODataQueueMemory **queue, UInt32 *size);

// The emulator's listening socket and its call sockets. A small fixed pool
// of threads serves every client: an idle client costs a descriptor and a
// few bytes, never a thread. Each client belongs to one thread (its shard),
// which serves its requests one at a time, so a client keeps meeting the
// same thread, warm where it last ran; clients of different shards are
// served in parallel. A few more threads each follow one busy client (see
// kFollowers).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceSource.h"
#include "Machine.h"

namespace CantorEmulator {

class Server {
public:
    // Threads serving clients.
    static constexpr unsigned kWorkers = 4;
    // Threads that each follow one client through a run of requests, asleep
    // in a receive on its socket: the sender wakes such a thread directly,
    // which costs a caller waiting on its reply far less than a wake-up
    // through a serving thread's set. A client served while a follower is
    // free is followed until it has been quiet for kFollowQuietMilliseconds
    // (the receive timeout, which the kernel rounds up to its tick) or until
    // a reply of its own must wait for room; then it goes back to its
    // thread's set. A follower serves no one else, and the serving threads
    // go on serving every client that is not followed.
    static constexpr unsigned kFollowers = 4;
    static constexpr int kFollowQuietMilliseconds = 5;
    // Threads (serving or following) that serve one account's clients at a
    // time: however many clients an account keeps busy, the other threads
    // stay free for the other accounts. An account's clients beyond them
    // wait, oldest first, and a follower gives its turn back as soon as one
    // of them waits.
    static constexpr unsigned kTurnsPerAccount = 2;

    // Serves `machine`; control commands that change devices go to `source`.
    Server(Machine &machine, DeviceSource &source);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens at `path` (mode 0666: every account's programs meet
    // the same machine). A stale socket file is replaced; a path where an
    // emulator answers, or that is not a socket, is refused.
    bool Listen(const std::string &path, std::string &error);

    // Serves until Stop(); then closes every call socket (ending its
    // session) and removes the socket file.
    void Run();

    // Safe from a signal handler and from any thread.
    void Stop();

private:
    struct Client;
    void Work(int epoll);
    void AcceptAll();
    // Reads, serves and answers what the client sent; false when it is gone
    // (or broke the protocol) and must be dropped. With `wait` its first
    // receive blocks (a follower), otherwise it takes what has arrived.
    bool Serve(Client &client, bool wait);
    void Follow();
    // Gives a client of the calling serving thread to a free follower; false
    // when none is free (or its account's other clients wait for its turn).
    bool HandOver(Client &client);
    // A client's socket is watched once at a time (EPOLLONESHOT): it is
    // served only with one of its account's turns, and watched again once it
    // has been served (Arm).
    bool TakeTurn(Client &client);  // false: it waits, unwatched, for one
    bool OthersWaiting(const Client &client);
    Client *PassTurn(Client &client);  // to the longest waiting client of its account, if any
    void GiveBack(Client &client);     // its turn, and watches it again
    bool Arm(Client &client);
    bool Flush(Client &client);
    // Brings what the client's buffers count against its account up to
    // `inCapacity` for the request buffer plus the reply buffer's capacity;
    // false (nothing changed) when the account has no room for it.
    bool Count(Client &client, std::size_t inCapacity);
    void Drop(Client *client);
    void WatchListener(bool on);

    // Runs the request the client sent and makes its reply frame.
    void Handle(Client &client, int passed);

    Machine &fMachine;
    DeviceSource &fSource;
    int fListen = -1;
    int fEpolls[kWorkers] = {-1, -1, -1, -1};  // one per thread; the first also watches the listener
    unsigned fShards = 1;                     // threads running
    unsigned fNextShard = 0;                  // used by the first thread only
    int fStopPipe[2] = {-1, -1};
    // Kept open so that, when descriptors run out, one can be freed to take a
    // newcomer off the queue and close it (instead of the queue staying
    // readable and every worker spinning on it).
    int fReserve = -1;
    std::string fPath;
    unsigned long fInode = 0;

    std::mutex fFollowMutex;  // guards the two fields below
    std::condition_variable fFollowWake;
    std::vector<Client *> fHandedOver;
    unsigned fIdleFollowers = 0;
    std::atomic<bool> fStopping{false};

    struct Turns {
        unsigned serving = 0;
        std::deque<Client *> waiting;
    };
    std::mutex fTurnMutex;
    std::map<std::uint32_t, Turns> fTurns;  // accounts being served

    std::mutex fMutex;  // guards the fields below
    std::map<Client *, std::unique_ptr<Client>> fClients;
    bool fListenerParked = false;  // out of descriptors: re-armed when a client leaves
};

}  // namespace CantorEmulator

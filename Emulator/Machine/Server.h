// The emulator's listening socket: one thread per call socket, each serving
// its requests against the shared Machine until the peer goes away.
#pragma once
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Machine.h"

namespace CantorEmulator {

class Server {
public:
    explicit Server(Machine &machine);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens at `path` (mode 0666: every account's programs meet
    // the same machine). A stale socket file is replaced; a path where an
    // emulator answers, or that is not a socket, is refused.
    bool Listen(const std::string &path, std::string &error);

    // Serves until Stop(); then ends every client thread and removes the
    // socket file.
    void Run();

    // Safe from a signal handler and from any thread.
    void Stop();

private:
    struct Client {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void Serve(Client &client);
    void Reap(bool all);

    Machine &fMachine;
    int fListen = -1;
    int fStopPipe[2] = {-1, -1};
    std::string fPath;
    unsigned long fInode = 0;
    std::list<std::unique_ptr<Client>> fClients;
};

}  // namespace CantorEmulator

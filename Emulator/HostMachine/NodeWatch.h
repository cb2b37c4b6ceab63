// Tells when device nodes change (created, or their owner, mode or ACL set),
// so a control device that was not yet accessible is opened again the
// moment udev has applied its permissions, instead of on a timer alone.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace CantorHostMachine {

class NodeWatch {
public:
    NodeWatch();
    ~NodeWatch();
    NodeWatch(const NodeWatch &) = delete;
    NodeWatch &operator=(const NodeWatch &) = delete;

    // Watches the node's folder; false when it cannot be watched (the
    // caller then relies on its timer).
    bool Watch(const std::string &node);
    void Forget(const std::string &node);
    int Descriptor() const { return fFd; }
    // The watched nodes that changed since the last call.
    std::vector<std::string> Changed();

private:
    int fFd = -1;
    std::map<int, std::string> fFolders;           // watch descriptor -> folder
    std::map<std::string, int> fNodes;              // node -> watch descriptor
};

}  // namespace CantorHostMachine

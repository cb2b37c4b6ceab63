/*
 * Reports which watched device nodes were touched, using inotify on the folders that hold them, so
 * a node that does not exist yet can be watched too. Watch and Forget keep the two maps in step,
 * and Changed uses them to turn a folder's event back into a node's path. The descriptor is
 * nonblocking, which lets Changed drain it and return.
 */
#include "NodeWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace CantorHostMachine {

namespace {

std::string FolderOf(const std::string &node) {
    auto slash = node.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : node.substr(0, slash);
}

}  // namespace

NodeWatch::NodeWatch() : fFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

NodeWatch::~NodeWatch() {
    if (fFd >= 0) close(fFd);
}

bool NodeWatch::Watch(const std::string &node) {
    if (fFd < 0 || node.empty()) return false;
    if (fNodes.contains(node)) return true;
    // For a folder already watched, inotify returns the same descriptor, so several nodes can
    // share one; Forget must therefore look for other users before removing it.
    int wd = inotify_add_watch(fFd, FolderOf(node).c_str(), IN_ATTRIB | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    if (wd < 0) return false;
    fFolders[wd] = FolderOf(node);
    fNodes[node] = wd;
    return true;
}

void NodeWatch::Forget(const std::string &node) {
    auto it = fNodes.find(node);
    if (it == fNodes.end()) return;
    int wd = it->second;
    fNodes.erase(it);
    for (const auto &[other, otherWd] : fNodes)
        if (otherWd == wd) return;  // the folder still has a node watched
    inotify_rm_watch(fFd, wd);
    fFolders.erase(wd);
}

std::vector<std::string> NodeWatch::Changed() {
    std::vector<std::string> changed;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t length = read(fFd, buffer, sizeof buffer);
        if (length <= 0) break;
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            // The kernel pads the name with NULs up to event.len, so its real end has to be
            // searched for.
            std::string name(buffer + offset + sizeof(inotify_event), strnlen(buffer + offset + sizeof(inotify_event), event.len));
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            auto folder = fFolders.find(event.wd);
            if (folder == fFolders.end() || name.empty()) continue;
            std::string node = folder->second + "/" + name;
            // A node created and then given its permissions raises several events but is listed
            // once.
            if (fNodes.contains(node) && std::find(changed.begin(), changed.end(), node) == changed.end())
                changed.push_back(node);
        }
    }
    return changed;
}

}  // namespace CantorHostMachine

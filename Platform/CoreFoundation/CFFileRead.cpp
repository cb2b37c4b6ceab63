/*
 * Loads a file through a single descriptor: it checks type and size after opening, reads by offset
 * into a local buffer, and replaces the caller's string only on success.
 */
#include "CFFileRead.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cf {

bool ReadRegularFile(const std::string &path, std::string &out, size_t limit) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the S_ISREG test
    // below can reject it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > limit) {
        close(fd);
        return false;
    }
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;  // it shrank while being read
        done += static_cast<size_t>(n);
    }
    close(fd);
    // If a 100-byte file shrank to 60, this drops the 40 zero bytes never filled.
    bytes.resize(done);
    out = std::move(bytes);
    return true;
}

}  // namespace cf

/*
 * Repeats partial writes until the buffer is out or the descriptor stops taking bytes.
 */
#include "platform/WriteAll.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::size_t WriteAll(int fd, std::string_view bytes, WriteTarget target) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const char* from = bytes.data() + done;
        const std::size_t left = bytes.size() - done;
        const ssize_t n =
            target == WriteTarget::Socket ? ::send(fd, from, left, MSG_NOSIGNAL) : ::write(fd, from, left);
        if (n < 0 && errno == EINTR) continue;
        // The count so far is still returned: 4 of 10 bytes taken, then an error, gives 4.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace platform

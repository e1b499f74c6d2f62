#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

enum class WriteTarget { File, Socket };

// Writes `bytes` to `fd` until all are out, again after EINTR; stops at the first error or a
// write that takes nothing. A socket is written with MSG_NOSIGNAL, so a peer that has gone is
// an error rather than SIGPIPE. Gives how many bytes went out (bytes.size() when all did).
std::size_t WriteAll(int fd, std::string_view bytes, WriteTarget target = WriteTarget::File);

}  // namespace platform

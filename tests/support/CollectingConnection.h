#pragma once

// The reply side of a connection, for handler tests and fuzz targets: keeps every write.
#include <string>
#include <string_view>
#include <vector>

#include "platform/TcpServer.h"

namespace testsupport {

class CollectingConnection : public platform::Connection {
public:
    bool Write(std::string_view bytes) override {
        writes.emplace_back(bytes);
        return !peerGone;
    }
    // Everything written, joined.
    std::string written() const {
        std::string all;
        for (const auto& w : writes) all += w;
        return all;
    }

    std::vector<std::string> writes;
    bool peerGone = false;  // true: writes fail as after the peer closed
};

}  // namespace testsupport

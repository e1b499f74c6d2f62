#include "shell/MessageHandler.h"

#include "platform/TcpServer.h"

std::string HandlerRequest::Workstation() const {
    const std::string address = peer ? platform::IPv4Text(*peer) : std::string("?");
    return peerName.empty() ? address : peerName + " (" + address + ")";
}

std::string HandlerReply::ResultLabel() const {
    if (!bytes) return "none";
    return resultCode.empty() ? std::string("sent") : resultCode;
}

bool WriteReply(platform::Connection& connection, HandlerReply& reply) noexcept {
    bool sent = false;
    try {
        // A peer that closed would take the bytes into the kernel's buffer and never read them.
        if (reply.bytes && !connection.PeerGone()) sent = connection.Write(*reply.bytes);
    } catch (...) {
        sent = false;
    }
    try {
        if (reply.done) reply.done(sent);
    } catch (...) {
        // What follows a reply never changes how the request ended.
    }
    return sent;
}

void MessageHandler::HandleMessage(platform::Connection& connection, const std::string& text) {
    HandlerReply reply = Serve(HandlerRequest{
        text, connection.PeerIPv4(), [&connection] { return connection.PeerGone(); }, connection.PeerName()});
    WriteReply(connection, reply);
}

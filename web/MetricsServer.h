#pragma once

#include <cstdint>
#include <memory>
#include <string>

class MetricsRegistry;
class BoundedHttpServer;

// The health and metrics endpoint, on 127.0.0.1 only: GET /metrics gives the registry in the
// Prometheus text format, GET /health 200 or 503 with a one-line reason. Serves on threads of
// its own with bounds of its own (see BoundedHttpServer), so slow or idle clients neither hold
// it nor take the descriptors the door-lock listener needs; stopping joins every thread.
class MetricsServer {
public:
    explicit MetricsServer(MetricsRegistry& registry);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds 127.0.0.1:port and starts serving. Throws std::runtime_error when it cannot bind.
    void Start(uint16_t port);
    void Stop();

private:
    MetricsRegistry& registry_;
    std::unique_ptr<BoundedHttpServer> server_;
};

// The registry and its endpoint for one run.
struct MetricsEndpoint {
    explicit MetricsEndpoint(const std::string& kind);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    std::unique_ptr<MetricsRegistry> registry;
    MetricsServer server;
};

// With [SysOption] MetricsPort between 1 and 65535, starts the endpoint of interface kind
// `kind` ("doorlock", "police", "member"); gives nothing when the setting is 0 or less. A port
// out of range or one that cannot be bound is logged, and the program runs on without it.
std::unique_ptr<MetricsEndpoint> StartMetricsEndpoint(int32_t port, const std::string& kind);

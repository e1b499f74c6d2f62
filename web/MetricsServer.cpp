#include "web/MetricsServer.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"
#include "web/BoundedHttpServer.h"

MetricsServer::MetricsServer(MetricsRegistry& registry) : registry_(registry) {}

MetricsServer::~MetricsServer() {
    try {
        Stop();
    } catch (...) {
        // Nothing left to report to at this point.
    }
}

void MetricsServer::Start(uint16_t port) {
    // A scraper and a health probe at a time is the normal load; a client that dawdles over its
    // request or its response is cut off after a few seconds, and one that holds a connection
    // open makes room for the next when all are taken.
    auto server =
        std::make_unique<BoundedHttpServer>(BoundedHttpServer::Limits{.maxConnections = 16,
                                                                      .workers = 2,
                                                                      .requestTime = std::chrono::seconds(3),
                                                                      .writeTime = std::chrono::seconds(3)});
    server->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(registry_.Render(), "text/plain; version=0.0.4; charset=utf-8");
    });
    server->Get("/health", [this](const httplib::Request&, httplib::Response& response) {
        const HealthStatus health = registry_.Health();
        response.status = health.healthy ? 200 : 503;
        response.set_content(health.reason + "\n", "text/plain; charset=utf-8");
    });
    try {
        server->Start("127.0.0.1", port);
    } catch (const std::exception&) {
        throw std::runtime_error("指标端口 " + std::to_string(port) + " 无法监听");
    }
    server_ = std::move(server);
}

void MetricsServer::Stop() {
    if (!server_) return;
    server_->Stop();
    server_.reset();
}

MetricsEndpoint::MetricsEndpoint(const std::string& kind)
    : registry(std::make_unique<MetricsRegistry>(kind)), server(*registry) {}

MetricsEndpoint::~MetricsEndpoint() {
    server.Stop();
}

std::unique_ptr<MetricsEndpoint> StartMetricsEndpoint(int32_t port, const std::string& kind) {
    if (port <= 0) return nullptr;
    if (port > 65535) {
        WriteLog("指标端口 " + std::to_string(port) + " 无效, 指标服务未启动");
        return nullptr;
    }
    auto endpoint = std::make_unique<MetricsEndpoint>(kind);
    try {
        endpoint->server.Start(static_cast<uint16_t>(port));
    } catch (const std::exception& e) {
        WriteLog(std::string(e.what()) + ", 指标服务未启动");
        return nullptr;
    }
    return endpoint;
}

/*
 * Serves the registry's metrics text and health state over HTTP on the loopback address. Start
 * binds the port in the calling thread, then a second thread runs the accept loop; Stop ends the
 * loop and joins that thread. StartMetricsEndpoint puts a registry and a server together and turns
 * a failed start into a log line and a null result.
 */
#include "app/MetricsServer.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"

MetricsServer::MetricsServer(MetricsRegistry& registry) : registry_(registry) {}

MetricsServer::~MetricsServer() {
    try {
        Stop();
    } catch (...) {
        // Nothing left to report to at this point.
    }
}

void MetricsServer::Start(uint16_t port) {
    auto server = std::make_unique<httplib::Server>();
    // Two workers are plenty for a scraper and a health probe; short time-outs keep the stop quick.
    server->new_task_queue = [] { return new httplib::ThreadPool(2); };
    server->set_keep_alive_timeout(1);
    server->set_read_timeout(2, 0);
    server->set_write_timeout(2, 0);
    server->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(registry_.Render(), "text/plain; version=0.0.4; charset=utf-8");
    });
    server->Get("/health", [this](const httplib::Request&, httplib::Response& response) {
        const HealthStatus health = registry_.Health();
        response.status = health.healthy ? 200 : 503;
        response.set_content(health.reason + "\n", "text/plain; charset=utf-8");
    });
    // Binding here rather than in the thread lets a port that is taken throw to the caller, before
    // thread_ or server_ is touched.
    if (!server->bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error("指标端口 " + std::to_string(port) + " 无法监听");
    }
    // The thread keeps a plain pointer, which stays valid because moving the unique_ptr into
    // server_ does not move the server itself.
    httplib::Server* raw = server.get();
    thread_ = std::thread([raw] {
        try {
            raw->listen_after_bind();
        } catch (...) {
            // The endpoint ends; the interface server goes on.
        }
    });
    server_ = std::move(server);
    // stop() only takes effect once the loop runs, so wait for it before anyone may stop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void MetricsServer::Stop() {
    if (!server_) return;
    server_->stop();
    // The thread still uses the server, so it must end before the reset frees it.
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

MetricsEndpoint::MetricsEndpoint(const std::string& kind)
    : registry(std::make_unique<MetricsRegistry>(kind)), server(*registry) {}

MetricsEndpoint::~MetricsEndpoint() {
    server.Stop();
}

std::unique_ptr<MetricsEndpoint> StartMetricsEndpoint(int32_t port, const std::string& kind) {
    if (port <= 0) return nullptr;
    // Checked before the narrowing cast below, which would turn 65537 into port 1. Zero or less
    // returns null without a log line.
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

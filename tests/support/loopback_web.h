#pragma once
// Test support: web servers and a proxy on the loopback interface, with a
// certificate authority made when the test runs. Servers answer every
// request with what the test's handler says and count what they saw; the
// proxy tunnels CONNECT requests to one server of the test's choice,
// whatever address the client asked for, as a studio's proxy would reach
// the real one.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nbx::test {

// Accepts connections on 127.0.0.1 and serves each on a thread of its own;
// shutting down closes every open connection, so no worker stays blocked.
class LoopbackListener;

// A certificate authority of its own: its certificate (PEM) in a file for
// CURL_CA_BUNDLE, and server certificates it signs.
class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& ca_file() const { return ca_file_; }
    struct Issued {
        std::string cert_pem;
        std::string key_pem;
    };
    // For 127.0.0.1 and the given host names.
    Issued issue(const std::vector<std::string>& host_names) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string ca_file_;
};

struct WebRequest {
    std::string method;
    std::string path;
    std::string body;
};

struct WebReply {
    int status = 200;
    std::string body;
    std::string location;            // a Location header when set
    bool stall_after_headers = false;   // send the head, then nothing until shut down
    // Send `body`, then filler without end until the client goes away;
    // the head has no length, or `declared_length` when that is set.
    bool endless = false;
    unsigned long long declared_length = 0;
};

class WebServer {
public:
    using Handler = std::function<WebReply(const WebRequest&)>;
    // Plain HTTP without a certificate, HTTPS with one.
    explicit WebServer(Handler handler, const TestCa::Issued* certificate = nullptr);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    int port() const;
    // "https://127.0.0.1:PORT" (or http).
    std::string origin() const;
    // Requests answered so far (a refused handshake is none).
    int hits() const { return hits_.load(); }
    std::vector<WebRequest> requests() const;
    // Bytes of endless bodies the clients took before they went away.
    unsigned long long endless_bytes() const { return endless_bytes_.load(); }

private:
    void handle(int fd);

    struct Tls;
    std::unique_ptr<Tls> tls_;
    Handler handler_;
    std::atomic<int> hits_{0};
    std::atomic<unsigned long long> endless_bytes_{0};
    mutable std::mutex mutex_;
    std::vector<WebRequest> requests_;
    std::unique_ptr<LoopbackListener> listener_;   // last: stops first
};

// Tunnels every CONNECT to 127.0.0.1:`backend_port`; with port 0 it
// refuses each CONNECT with 403 Forbidden.
class TunnelProxy {
public:
    explicit TunnelProxy(int backend_port);
    ~TunnelProxy();
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;

    // "http://127.0.0.1:PORT"
    std::string address() const;
    int tunnels() const { return tunnels_.load(); }
    // The host:port of each CONNECT, in order.
    std::vector<std::string> targets() const;

private:
    void handle(int fd);

    int backend_port_;
    std::atomic<int> tunnels_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::unique_ptr<LoopbackListener> listener_;   // last: stops first
};

// An address on the loopback interface where nothing listens (connections
// are refused).
std::string refused_address();

}  // namespace nbx::test

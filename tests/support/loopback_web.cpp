#include "tests/support/loopback_web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/test_env.h"

namespace nbx::test {

// ---- the listener ----------------------------------------------------------------------

class LoopbackListener {
public:
    explicit LoopbackListener(std::function<void(int)> serve) : serve_(std::move(serve)) {
        // A client that hangs up mid-reply must not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0 here, so the kernel picks a free one at bind; getsockname then writes
        // the chosen port back into the same struct.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on the loopback interface");
        port_ = ntohs(a.sin_port);
        // Started last: the loop uses the descriptor, which must already be listening.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The order matters. Shutting down the listening socket wakes a blocked accept, and joining
    // the acceptor means no connection can be added afterwards. Shutting down the open connections
    // then wakes workers blocked in a read, a write or a poll, so that they can be joined.
    // Descriptors are closed only once no thread uses them.
    ~LoopbackListener() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
            workers.swap(workers_);
        }
        for (std::thread& t : workers) t.join();
        for (int c : open_) ::close(c);
        ::close(fd_);
    }

    int port() const { return port_; }

private:
    void accept_loop() {
        while (!stopping_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                // A signal only interrupts the wait; any other failure, such as the one caused by
                // shutting down the socket, ends the loop.
                if (errno == EINTR) continue;
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded here because the destructor both wakes the worker through this descriptor
            // and closes it; serve_ must not close it itself.
            open_.push_back(c);
            workers_.emplace_back([this, c] {
                serve_(c);
                // The peer sees the end of the reply; the descriptor is
                // closed only at shutdown, so it is never reused meanwhile.
                ::shutdown(c, SHUT_RDWR);
            });
        }
    }

    std::function<void(int)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

namespace {

// ---- byte streams over a socket, plain or TLS ----------------------------------------

struct Stream {
    int fd = -1;
    SSL* ssl = nullptr;

    // Returns the number of bytes read, or 0 or less at the end of the stream or on failure;
    // callers treat both as the end.
    long read(char* buf, size_t n) const {
        if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
        return ::recv(fd, buf, n, 0);
    }
    // Loops because a single send may take only part of the data. A plain send asks for no SIGPIPE
    // by its flag; SSL_write has no such flag and relies on the signal being ignored by the
    // listener's constructor. Empty data counts as written.
    bool write(const std::string& data) const {
        size_t done = 0;
        while (done < data.size()) {
            const long n = ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                               : ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Until the peer goes away (or the listener shuts down).
    void drain() const {
        char buf[512];
        while (read(buf, sizeof buf) > 0) {
        }
    }
};

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The head (through the blank line) and whatever followed it; false when
// the peer left first.
bool read_head(const Stream& s, std::string* head, std::string* rest) {
    std::string data;
    char buf[4096];
    while (true) {
        // Searches all the data so far, not just the last read, so a blank line split between two
        // reads is still found.
        const size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            *head = data.substr(0, end + 4);
            *rest = data.substr(end + 4);
            return true;
        }
        const long n = s.read(buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
    }
}

bool read_request(const Stream& s, WebRequest* out) {
    std::string head, body;
    if (!read_head(s, &head, &body)) return false;
    // For "POST /a HTTP/1.1" the spaces are at 4 and 7, which gives the method "POST" and the path
    // "/a" (2 characters from 5).
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    out->method = head.substr(0, sp1);
    out->path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    const std::string h = lower(head);
    // The leading line break ties the match to the start of a header line; the whole pattern is 17
    // characters, so the number is read from right after the colon. Without this header the length
    // stays 0 and the body comes out empty.
    const size_t cl = h.find("\r\ncontent-length:");
    if (cl != std::string::npos) length = std::stoul(h.substr(cl + 17));
    char buf[4096];
    // The body may already hold bytes that arrived together with the head, so only the remainder
    // is read.
    while (body.size() < length) {
        const long n = s.read(buf, sizeof buf);
        if (n <= 0) return false;
        body.append(buf, static_cast<size_t>(n));
    }
    out->body = body.substr(0, length);
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        // The proxy's 405 ends up here and goes out as "405 Status".
        default: return "Status";
    }
}

// Without a length (-1) the body ends where the connection does.
std::string reply_head(int status, long long length, const std::string& location) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    h += "Content-Type: text/plain\r\n";
    if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
    // Matches handle(), which answers one request and then lets the connection end.
    h += "Connection: close\r\n";
    if (!location.empty()) h += "Location: " + location + "\r\n";
    return h + "\r\n";
}

// Gives a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// ---- certificates ------------------------------------------------------------------

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to the BIO's own memory, so the text is copied before the BIO is
    // freed.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so the server can load it
    // without a prompt.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

// Certificates of one issuer need distinct serial numbers; the first one handed out is 1001.
long next_serial() {
    static std::atomic<long> serial{1000};
    return ++serial;
}

// Signed by `issuer` (itself when null), valid from an hour ago for a day.
X509* make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                       const std::vector<std::pair<int, std::string>>& extensions) {
    X509* x = X509_new();
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), next_serial());
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    // This is the certificate's own name object, so the entry added below changes the certificate
    // directly.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets "hash" and "keyid:always" derive their values from the subject's and
    // issuer's certificates, so the public key must be set before this loop.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!e) throw std::runtime_error("certificate extension " + value);
        X509_add_ext(x, e, -1);
        // X509_add_ext stores a copy, so this one is still ours to free.
        X509_EXTENSION_free(e);
    }
    // Signed last, since the signature covers every field set above. The caller owns the returned
    // certificate.
    if (!X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256())) throw std::runtime_error("cannot sign");
    return x;
}

}  // namespace

struct TestCa::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Impl() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
    // Numbers the authorities so that each has a subject name of its own, "Test CA 1" for the
    // first.
    static std::atomic<int> made{0};
    impl_->key = EVP_EC_gen("P-256");
    impl_->cert = make_certificate(impl_->key, "Test CA " + std::to_string(++made), nullptr, nullptr,
                                   {{NID_basic_constraints, "critical,CA:TRUE"},
                                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                    {NID_subject_key_identifier, "hash"}});
    ca_file_ = make_temp_dir("ca") + "/ca.pem";
    // The temporary stream closes at the end of the statement, so the file is written out before
    // anyone can ask for its path.
    std::ofstream(ca_file_) << pem_of(impl_->cert);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TestCa::~TestCa() = default;

TestCa::Issued TestCa::issue(const std::vector<std::string>& host_names) const {
    std::string names = "IP:127.0.0.1";
    for (const std::string& h : host_names) names += ",DNS:" + h;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = make_certificate(key, host_names.empty() ? "127.0.0.1" : host_names.front(), impl_->cert,
                                  impl_->key,
                                  {{NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_key_usage, "critical,digitalSignature"},
                                   {NID_ext_key_usage, "serverAuth"},
                                   {NID_subject_alt_name, names},
                                   {NID_authority_key_identifier, "keyid:always"}});
    Issued out{pem_of(cert), pem_of(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// ---- the web server -------------------------------------------------------------------

struct WebServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() { SSL_CTX_free(ctx); }
};

WebServer::WebServer(Handler handler, const TestCa::Issued* certificate) : handler_(std::move(handler)) {
    if (certificate) {
        tls_ = std::make_unique<Tls>();
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        // These BIOs read the caller's strings in place; they are freed before the constructor
        // ends, so the certificate need not outlive it.
        BIO* c = BIO_new_mem_buf(certificate->cert_pem.data(), static_cast<int>(certificate->cert_pem.size()));
        BIO* k = BIO_new_mem_buf(certificate->key_pem.data(), static_cast<int>(certificate->key_pem.size()));
        X509* cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
        const bool ok = cert && key && SSL_CTX_use_certificate(tls_->ctx, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1;
        // The context holds its own references by now, so these are released whether or not
        // loading worked.
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(c);
        BIO_free(k);
        if (!ok) throw std::runtime_error("cannot use the test certificate");
    }
    // Comes after the TLS setup because a connection may reach handle() as soon as the listener
    // exists.
    listener_ = std::make_unique<LoopbackListener>([this](int fd) { handle(fd); });
}

// Waits until every worker has left handle(), so a handler that never returns would block here.
WebServer::~WebServer() { listener_.reset(); }

int WebServer::port() const { return listener_->port(); }

std::string WebServer::origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<WebRequest> WebServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void WebServer::handle(int fd) {
    Stream s{fd, nullptr};
    if (tls_) {
        // SSL_set_fd leaves ownership of the descriptor alone: SSL_free does not close it, the
        // listener does.
        s.ssl = SSL_new(tls_->ctx);
        SSL_set_fd(s.ssl, fd);
        if (SSL_accept(s.ssl) != 1) {
            // The client refused the certificate: nothing was asked.
            ERR_clear_error();
            SSL_free(s.ssl);
            return;
        }
    }
    WebRequest request;
    if (read_request(s, &request)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        // Counted and recorded before the reply goes out, so a client that has its reply finds the
        // request in hits() and requests().
        ++hits_;
        // Called without the lock, so a handler may call requests() itself. It runs on the
        // connection's thread: handlers can overlap, and an exception leaving one would end the
        // process.
        const WebReply reply = handler_(request);
        if (reply.stall_after_headers) {
            // Announces 100 bytes more than the body and sends none of it, so the client keeps
            // waiting: a 5-byte body is declared as 105. This case wins if endless is set too.
            s.write(reply_head(reply.status, static_cast<long long>(reply.body.size()) + 100, reply.location));
            s.drain();
        } else if (reply.endless) {
            const long long length = reply.declared_length ? static_cast<long long>(reply.declared_length) : -1;
            if (s.write(reply_head(reply.status, length, reply.location) + reply.body)) {
                // Only filler chunks written in full are counted, not reply.body; the loop ends
                // when a write fails.
                const std::string filler(16384, 'x');
                while (s.write(filler)) endless_bytes_ += filler.size();
            }
        } else {
            s.write(reply_head(reply.status, static_cast<long long>(reply.body.size()), reply.location) + reply.body);
        }
    }
    if (s.ssl) {
        // Sends TLS's closing notice before the connection is shut down, so the client can tell a
        // finished reply from a cut one.
        SSL_shutdown(s.ssl);
        SSL_free(s.ssl);
    }
}

// ---- the proxy ------------------------------------------------------------------------

TunnelProxy::TunnelProxy(int backend_port) : backend_port_(backend_port) {
    listener_ = std::make_unique<LoopbackListener>([this](int fd) { handle(fd); });
}

TunnelProxy::~TunnelProxy() { listener_.reset(); }

std::string TunnelProxy::address() const { return "http://127.0.0.1:" + std::to_string(listener_->port()); }

std::vector<std::string> TunnelProxy::targets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
}

// Runs one tunnel on the worker's thread and passes the bytes on unread, so TLS inside it is
// between the client and the backend.
void TunnelProxy::handle(int fd) {
    const Stream client{fd, nullptr};
    std::string head, rest;
    if (!read_head(client, &head, &rest)) return;
    if (head.compare(0, 8, "CONNECT ") != 0) {
        client.write(reply_head(405, 0, ""));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // "CONNECT " is 8 characters, so "CONNECT a.test:443 HTTP/1.1" records "a.test:443". This
        // happens before any refusal, so refused targets are listed as well, while tunnels_ counts
        // only those that reached the backend.
        targets_.push_back(head.substr(8, head.find(' ', 8) - 8));
    }
    if (backend_port_ == 0) {
        client.write(reply_head(403, 0, ""));
        return;
    }
    const int backend = connect_loopback(backend_port_);
    if (backend < 0) {
        client.write(reply_head(502, 0, ""));
        return;
    }
    ++tunnels_;
    client.write("HTTP/1.1 200 Connection established\r\n\r\n");
    const Stream server{backend, nullptr};
    // Bytes the client sent right behind its CONNECT head were already read with it and would
    // otherwise be lost to the backend.
    if (!rest.empty()) server.write(rest);
    // Bytes both ways until either side ends.
    pollfd fds[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
    char buf[4096];
    // Has no timeout: an idle tunnel ends when the listener shuts down the client's descriptor,
    // which poll reports.
    while (::poll(fds, 2, -1) > 0) {
        // Any event counts, hang-ups and errors included, since the read below then reports the
        // end. One direction is served per pass; if both are ready, the backend's data is still
        // pending at the next poll.
        const bool from_client = fds[0].revents != 0;
        const Stream& in = from_client ? client : server;
        const Stream& out = from_client ? server : client;
        const long n = in.read(buf, sizeof buf);
        // The length is tested first, so a negative result is never turned into a size.
        if (n <= 0 || !out.write(std::string(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(backend, SHUT_RDWR);
    ::close(backend);
}

std::string refused_address() {
    // A port just given up: nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The struct still holds the port the kernel chose, though the socket is closed.
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace nbx::test

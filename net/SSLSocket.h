// Server-side TLS over an accepted connection ("VLXPS" clients).
//
// SSLSocket is a Transport layer placed over the connection's plain transport (see
// Socket::addLayer): the constructor runs the server side of the handshake, and from then
// on both readers and every write of the socket pass through it. The TLS engine reads the
// wire through a BIO over the transport below, starting with the bytes the readers had
// already taken in, so nothing the client sent early is lost.
//
// The process has one TLS context (sslContext), made by the first TLS connection and kept
// until the end; the certificate source chosen then (a PEM file, or the installation's own
// generated certificate) stays for the life of the process.
//
// Threads: the connection thread reads while worker threads of a multi-recorder burn may
// write; the library forbids two threads in one connection object, so every call into it
// holds the layer's lock. A reader waiting for data waits outside the lock.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/String.h"
#include "base/Transport.h"

class Socket;

class SSLSocket : public Transport {
public:
    // How long a client may take to complete the handshake.
    static constexpr int handshakeTimeoutMs = 30000;

    // Runs the handshake with `context` over `below`, reading `readAhead` first. Returns
    // only with a completed handshake; throws Exception "SSL_new failed" or
    // "SSL_accept failed (<result>, <error>)" (with ": no handshake within <n> s" when the
    // client took too long). The library's reasons are logged at level 2.
    SSLSocket(Transport& below, std::string readAhead, SSL_CTX* context, int timeoutMs = handshakeTimeoutMs);
    // Sends the closing alert (without waiting for the peer's) and frees the connection
    // object.
    ~SSLSocket() override;
    SSLSocket(const SSLSocket&) = delete;
    SSLSocket& operator=(const SSLSocket&) = delete;

    // The decrypted bytes: 0 when the peer ended the TLS session or the connection,
    // -1 with EAGAIN when the read time limit passed, -1 on a system error; a protocol
    // error throws Exception "SSL_read error <code>".
    long read(char* buf, size_t n) override;
    long writeSome(const char* buf, size_t n) override;
    // Gathers up to one record's worth of the pieces into one write.
    long writeSomeVector(const struct iovec* iov, int count) override;
    size_t pending() const override;
    int waitReadable(int ms) override;
    int waitWritable(int ms) override { return below_.waitWritable(ms); }
    void setReadTimeoutMs(int ms) override { readTimeoutMs_ = ms > 0 ? ms : 0; }

    // The negotiated protocol version ("TLSv1.3").
    std::string protocolVersion() const;

    // The BIO callbacks read and write through these.
    int bioRead(char* buf, int n);
    int bioWrite(const char* buf, int n);

private:
    Transport& below_;
    std::string ahead_;  // wire bytes taken in before the layer existed
    size_t aheadPos_ = 0;
    SSL* ssl_ = nullptr;
    mutable std::mutex lock_;  // every call into ssl_
    int readTimeoutMs_ = 0;
    bool broken_ = false;  // a fatal error: no closing alert, no more writes
};

// The process-wide server context, made on the first call (once, also when several
// connections ask at the same moment; a failed attempt leaves none, so the next call tries
// again). TLS 1.2 and 1.3 only, the library's default ciphers. With `certificateFile`
// not empty its certificate chain and key are used; a file that cannot be read or holds
// no matching key is logged as an error and every handshake then fails. Otherwise the
// installation's certificate in `internalFile` is used, generated there at the first
// need (see loadOrCreateInternalCertificate). Later calls return the same context
// whatever they pass. Throws Exception "SSL_CTX_new failed".
SSL_CTX* sslContext(const String& certificateFile, const String& internalFile);

// The installation's own certificate and key as one PEM text (certificate, then key):
// read from `path`, or, when there is none (or none that can be used), made anew (an EC
// P-256 key and a self-signed certificate valid for 10 years) and stored there with mode
// 0600. Throws Exception when it can be neither read nor made.
std::string loadOrCreateInternalCertificate(const String& path);

// The SHA-256 fingerprint of a certificate as colon-separated hex pairs.
std::string certificateFingerprint(X509* certificate);
// The same for the first certificate of a PEM file; empty when the file cannot be read
// or holds none.
std::string certificateFileFingerprint(const String& path);

// The names below the configuration directory: the administrator's certificate and key,
// and the installation's own, made at the first encrypted connection without the first.
constexpr const char* kCertificateFileName = "ssl.pem";
constexpr const char* kInternalCertificateFileName = "ssl-internal.pem";

// Puts a TLS layer over the socket with the process's context (see sslContext), running
// the handshake. Throws as SSLSocket does; the socket then stays without a layer.
void startSSL(Socket& socket, const String& certificateFile, const String& internalFile,
              int timeoutMs = SSLSocket::handshakeTimeoutMs);

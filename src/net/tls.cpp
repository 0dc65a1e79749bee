/*
 * Builds server-side TLS contexts from PEM files. Both public functions load the certificate chain
 * and key through loadKeyPair; NewTLSConfig also sets a minimum protocol version and decides
 * whether clients must present a certificate, and against which CAs. OpenSSL's per-thread error
 * queue is cleared around the parsing steps, so that a reported text belongs to the step that
 * failed.
 */
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "util/text.hpp"

namespace quro::net {
namespace {

namespace ssl = boost::asio::ssl;

// Reports the oldest queued error and drops the rest; the fallback serves when the queue is empty.
std::string opensslError(std::string_view fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// With these deleters the early returns of loadKeyPair release what was parsed so far.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Loads the chain and key into ctx; the error is the cause's text.
Error loadKeyPair(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile) {
    auto certPem = util::ReadFile(certFile);
    if (!certPem.ok()) return certPem.error();
    auto keyPem = util::ReadFile(keyFile);
    if (!keyPem.ok()) return keyPem.error();
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
    // The first certificate in the file is taken as the server's own; those after it, read from
    // the same BIO, become the chain.
    std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!leaf) {
        ERR_clear_error();
        return MakeError(certFile + ": no PEM certificate found");
    }
    // The context takes its own reference, so leaf is still released here.
    if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
        return MakeError(certFile + ": " + opensslError("certificate not accepted"));
    SSL_CTX_clear_chain_certs(ctx);
    for (;;) {
        X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
        // Reading past the last certificate also fails and queues an error, which is why the queue
        // is cleared after the loop.
        if (!extra) break;
        if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
            // add0 takes ownership only on success, so a refused certificate is freed here and an
            // accepted one must not be.
            X509_free(extra);
            return MakeError(certFile + ": " + opensslError("chain certificate not accepted"));
        }
    }
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!key) {
        ERR_clear_error();
        return MakeError(keyFile + ": no PEM private key found");
    }
    // Needs the certificate set above, since the key is compared with it.
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return MakeError(keyFile + ": the private key does not belong to the certificate in " + certFile);
    return {};
}

}  // namespace

Result<std::shared_ptr<ssl::context>> NewTLSConfig(const config::TLSInfo& tlsInfo) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    if (Error err = loadKeyPair(native, tlsInfo.CertFile, tlsInfo.KeyFile))
        return MakeError("解析X509证书/密钥对时出错: " + err.text());
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // Lets OpenSSL free a connection's read and write buffers while they are empty, which saves
    // memory on idle connections.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);

    X509_STORE* pool = nullptr;
    // A CA file that is named must be readable and hold a certificate even when Verify is off; the
    // store is then just freed at the end.
    if (!tlsInfo.CaFile.empty()) {
        auto pem = util::ReadFile(tlsInfo.CaFile);
        if (!pem.ok()) return pem.error();
        pool = X509_STORE_new();
        std::unique_ptr<BIO, BioFree> b(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
        int added = 0;
        for (;;) {
            X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
            if (!c) break;
            if (X509_STORE_add_cert(pool, c) == 1) ++added;
            // The store holds its own reference to an added certificate, so ours is dropped either
            // way.
            X509_free(c);
        }
        ERR_clear_error();
        // One accepted certificate is enough; others the store refuses are skipped.
        if (added == 0) {
            X509_STORE_free(pool);
            return MakeError("无法解析根ca证书");
        }
    }
    if (tlsInfo.Verify) {
        if (pool) {
            SSL_CTX_set_cert_store(native, pool);  // the context owns it now
            // Keeps the free at the end from releasing the store the context now owns.
            pool = nullptr;
        } else {
            // Without a CA file, client certificates are checked against OpenSSL's default CA
            // locations.
            SSL_CTX_set_default_verify_paths(native);
        }
        // On a server, SSL_VERIFY_PEER alone would still admit a client that sends no certificate;
        // the second flag fails that handshake.
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
        SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    }
    if (pool) X509_STORE_free(pool);
    return ctx;
}

Result<std::shared_ptr<ssl::context>> NewServerContext(const std::string& certFile, const std::string& keyFile) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    // Passes the cause on as it is, without the prefix NewTLSConfig adds.
    if (Error err = loadKeyPair(ctx->native_handle(), certFile, keyFile)) return err;
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

}  // namespace quro::net

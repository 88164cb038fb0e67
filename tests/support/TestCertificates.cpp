/*
 * Builds a small certificate world on disk for TLS tests. The first call that needs a path
 * constructs the single CertificateStore, which makes a temporary directory, two self-signed
 * authorities and a server certificate with its key for each kind, all written as PEM. Later calls
 * return references into that store, and its destructor removes the directory. OpenSSL failures
 * are turned into exceptions by check() and opensslFailure(), so a half-built store is not handed
 * out.
 */
#include "support/TestCertificates.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

namespace testsupport {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Reports the earliest error in OpenSSL's queue and clears the rest, so that leftovers don't turn
// up in a later, unrelated message.
[[noreturn]] void opensslFailure(const std::string& what)
{
    char text[256] = "no OpenSSL error";
    if (unsigned long e = ERR_get_error())
        ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error("test certificates: " + what + ": " + text);
}

// OpenSSL calls signal failure with 0 or a negative number. X509_sign returns the signature's size
// on success, so testing for exactly 1 would reject it.
void check(int ok, const char* what)
{
    if (ok <= 0)
        opensslFailure(what);
}

constexpr long kDay = 24 * 60 * 60;
const char* const kGoodNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

struct Authority {
    Key key;
    Cert cert;
};

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        opensslFailure(std::string("extension ") + OBJ_nid2sn(nid) + "=" + value);
    // X509_add_ext stores a copy, so ext is still ours to free. That happens before check(), which
    // may throw.
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    check(ok, "X509_add_ext");
}

// A certificate for `key` named `commonName`, valid from now+fromSeconds to now+toSeconds,
// signed by issuer (or by itself when issuer is null).
Cert makeCertificate(EVP_PKEY* key, const char* commonName, long fromSeconds, long toSeconds,
                     const Authority* issuer, const char* subjectAltName)
{
    Cert cert(X509_new());
    if (!cert)
        opensslFailure("X509_new");
    check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");

    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial), "RAND_bytes");
    // Clearing the top bit keeps the serial within 16 bytes as a positive DER integer: a first
    // byte of 0xC3 becomes 0x43, where 0xC3 would need a leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    check(serialSet, "serial number");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Pellwin test suites"), -1, -1, 0),
          "subject O");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0),
          "subject CN");
    // A self-signed certificate is its own issuer, so its subject must be filled in before the
    // name is copied from it.
    X509* issuerCert = issuer ? issuer->cert.get() : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)), "issuer name");

    // Both bounds are counted from the same instant, so the length of validity is exactly
    // toSeconds minus fromSeconds.
    time_t now = std::time(nullptr);
    check(X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, fromSeconds, &now) != nullptr, "notBefore");
    check(X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, toSeconds, &now) != nullptr, "notAfter");
    check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");

    // "hash" is computed from the public key, so the key has to be set first. Authorities get this
    // identifier too, because "keyid:always" below copies it from the issuer and fails if it is
    // absent.
    addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    if (issuer) {
        addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
        // subjectAltName is used only here, so it may be null for an authority but not for a
        // certificate with an issuer.
        addExtension(cert.get(), issuerCert, NID_subject_alt_name, subjectAltName);
    } else {
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    check(X509_sign(cert.get(), issuer ? issuer->key.get() : key, EVP_sha256()), "X509_sign");
    return cert;
}

Key makeKey()
{
    Key key(EVP_EC_gen("P-256"));
    if (!key)
        opensslFailure("EVP_EC_gen");
    return key;
}

Authority makeAuthority(const char* commonName)
{
    Authority a{makeKey(), nullptr};
    a.cert = makeCertificate(a.key.get(), commonName, -kDay, 30 * kDay, nullptr, nullptr);
    return a;
}

void writePem(const std::string& path, mode_t mode, const std::function<int(FILE*)>& write)
{
    // The "x" makes creation fail if the file already exists, so two certificates can't silently
    // share a path.
    FILE* f = std::fopen(path.c_str(), "wx");
    if (!f)
        throw std::runtime_error("test certificates: cannot create " + path + ": " + std::strerror(errno));
    ::fchmod(fileno(f), mode);
    const int ok = write(f);
    // fclose runs first in this test, so the file is closed even when the write failed, and an
    // error in flushing the last bytes is noticed too.
    if (std::fclose(f) != 0 || ok <= 0)
        opensslFailure("writing " + path);
}

void writeCertificate(const std::string& path, X509* cert)
{
    writePem(path, 0644, [cert](FILE* f) { return PEM_write_X509(f, cert); });
}

void writeKey(const std::string& path, EVP_PKEY* key)
{
    writePem(path, 0600, [key](FILE* f) {
        return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// Sizes paths_ and drives make(), while paths() indexes by enumerator value. A new kind must be
// added here as well, or its index would fall outside the array.
constexpr CertificateKind kKinds[] = {CertificateKind::Good, CertificateKind::WrongName,
                                      CertificateKind::Expired, CertificateKind::UnknownAuthority};

// The directory and everything in it, made on first use and removed when the process ends.
class CertificateStore {
public:
    CertificateStore()
    {
        // /tmp rather than TMPDIR: a ScratchHome points TMPDIR into a directory it removes.
        std::string tmpl = "/tmp/pellwin-certs-XXXXXX";
        // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("test certificates: mkdtemp failed: " + std::string(std::strerror(errno)));
        dir_ = tmpl;
        try {
            make();
        } catch (...) {
            // The destructor doesn't run when a constructor throws, so the directory is removed
            // here. The error_code overload keeps a failed removal from replacing the original
            // exception.
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            throw;
        }
    }
    ~CertificateStore()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    const CertificatePaths& paths(CertificateKind kind) const { return paths_[static_cast<int>(kind)]; }
    const std::string& authority() const { return authority_; }
    const std::string& untrusted() const { return untrusted_; }
    const std::string& emptyDirectory() const { return empty_; }

private:
    void make()
    {
        const Authority trusted = makeAuthority("Pellwin Test Authority");
        const Authority stranger = makeAuthority("Pellwin Untrusted Authority");
        authority_ = dir_ + "/authority.pem";
        untrusted_ = dir_ + "/untrusted-authority.pem";
        writeCertificate(authority_, trusted.cert.get());
        writeCertificate(untrusted_, stranger.cert.get());
        empty_ = dir_ + "/no-certificates";
        std::filesystem::create_directory(empty_);

        // Each kind departs from Good in one respect: the issuer, the names or the dates. Expired
        // runs from 30 days ago to 1 day ago, the others from 1 day ago to 30 days ahead, so a
        // test sees one cause of rejection at a time.
        for (CertificateKind kind : kKinds) {
            const Authority* issuer = kind == CertificateKind::UnknownAuthority ? &stranger : &trusted;
            const char* names = kind == CertificateKind::WrongName ? "DNS:wrong-name.example.test" : kGoodNames;
            const bool expired = kind == CertificateKind::Expired;
            Key key = makeKey();
            Cert cert = makeCertificate(key.get(), kind == CertificateKind::WrongName ? "wrong-name.example.test" : "localhost",
                                        expired ? -30 * kDay : -kDay, expired ? -kDay : 30 * kDay, issuer, names);
            CertificatePaths& p = paths_[static_cast<int>(kind)];
            // The kind's name becomes the file name, as in good.crt and good.key, so
            // certificateKindName() must give each kind a different one.
            const std::string base = dir_ + "/" + certificateKindName(kind);
            p.cert = base + ".crt";
            p.key = base + ".key";
            writeCertificate(p.cert, cert.get());
            writeKey(p.key, key.get());
        }
    }

    std::string dir_;
    std::string authority_, untrusted_, empty_;
    CertificatePaths paths_[std::size(kKinds)];
};

const CertificateStore& store()
{
    // Initialisation of a local static is thread-safe, so concurrent first calls build one store.
    // If the constructor throws, the next call tries again.
    static const CertificateStore instance;
    return instance;
}

} // namespace

const char* certificateKindName(CertificateKind kind)
{
    switch (kind) {
    case CertificateKind::Good:
        return "good";
    case CertificateKind::WrongName:
        return "wrong-name";
    case CertificateKind::Expired:
        return "expired";
    case CertificateKind::UnknownAuthority:
        return "unknown-authority";
    }
    return "unknown";
}

const CertificatePaths& testCertificate(CertificateKind kind)
{
    return store().paths(kind);
}

const std::string& testAuthorityFile()
{
    return store().authority();
}

const std::string& untrustedAuthorityFile()
{
    return store().untrusted();
}

// Call this before OpenSSL loads its default verify paths, since the variables are read at that
// moment. If building the store throws, the once flag stays unset and a later call retries.
void trustTestAuthority()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ::setenv("SSL_CERT_FILE", store().authority().c_str(), 1);
        ::setenv("SSL_CERT_DIR", store().emptyDirectory().c_str(), 1);
    });
}

} // namespace testsupport

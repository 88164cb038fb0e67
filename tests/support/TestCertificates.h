// Certificates for the TLS suites, made once per test process in a private directory
// (mode 0700, removed at exit): a test authority that the suites trust, a second one that
// nobody trusts, and server certificates of each kind below. EC P-256 keys throughout.
#pragma once

#include <string>

namespace testsupport {

enum class CertificateKind {
    Good,               // signed by the test authority, for localhost, 127.0.0.1 and ::1
    WrongName,          // signed by the test authority, only for wrong-name.example.test
    Expired,            // the Good names, valid only in the past
    UnknownAuthority,   // the Good names, signed by the untrusted authority
};

struct CertificatePaths {
    std::string cert;   // PEM, the server certificate alone (its issuer is the authority)
    std::string key;    // PEM, unencrypted, mode 0600
};

const CertificatePaths& testCertificate(CertificateKind kind);
// PEM files of the trusted and the untrusted authority.
const std::string& testAuthorityFile();
const std::string& untrustedAuthorityFile();
// Makes OpenSSL's default verify paths in this process the test authority alone:
// SSL_CERT_FILE is its file and SSL_CERT_DIR an empty directory. Safe to call again
// and from any thread.
void trustTestAuthority();

const char* certificateKindName(CertificateKind kind);

} // namespace testsupport

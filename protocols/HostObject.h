// One remote mail account: server, user, password, retrieval protocol and the switches the
// fetch cycle and the translators obey.
//
// Every accessor takes the record's lock, so the host manager may edit a record while a
// fetch cycle reads it. The password is kept in base64 form beside its length; base64 is
// only an encoding, not protection. User names and passwords go into protocol commands,
// so a CR, LF or NUL in them is refused.
#pragma once

#include "foundation/PDConnectionSecurity.h"
#include "foundation/PDPlist.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class HostObject {
public:
    static constexpr int classVersion = 4;
    // User info keys.
    static constexpr const char* SecurityKey = "Security";
    static constexpr const char* PortKey = "Port";

    HostObject();
    HostObject(const HostObject&) = delete;
    HostObject& operator=(const HostObject&) = delete;

    std::string host() const;
    void setHost(const std::string& host);
    std::string username() const;
    // False, the name unchanged and the reason in *error, when it holds a line break.
    bool setUsername(const std::string& username, std::string* error = nullptr);
    // The password of exactly the stored length.
    std::string password() const;
    // Stores the length and the base64 form; refused like setUsername.
    bool setPassword(const std::string& password, std::string* error = nullptr);
    std::string protocol() const;
    void setProtocol(const std::string& protocol);
    // 0: the protocol's standard port.
    int32_t port() const;
    void setPort(int32_t port);
    bool enabled() const;
    void setEnabled(bool enabled);
    bool retrieveAll() const;
    void setRetrieveAll(bool retrieveAll);
    bool deleteAfterReceipt() const;
    void setDeleteAfterReceipt(bool deleteAfterReceipt);
    bool usesAPOP() const;
    void setUsesAPOP(bool usesAPOP);
    // How the connection is protected, kept in the user info as "Security". A record
    // without one (written before accounts had a choice) uses TLS, or None when the host
    // is this machine.
    PDConnectionSecurity security() const;
    void setSecurity(PDConnectionSecurity security);
    // The account's own server port, kept in the user info as "Port" (the archived port
    // is reset at every load); 0 when the protocol's standard port for the security is
    // meant.
    int32_t userPort() const;
    // 0 removes it.
    void setUserPort(int32_t port);
    PDPlist::Dictionary userInfo() const;
    // Nothing keeps the present dictionary.
    void setUserInfo(const std::optional<PDPlist::Dictionary>& userInfo);

    // The stored forms, as archived.
    std::string encodedPassword() const;
    int32_t passwordLength() const;

    // "<user>_<host>_<protocol>" with "/" written "%2F" and NUL left out: the name of the
    // account's own files and directories.
    std::string accountFileName() const;

    // "<HostObject: user@host POP3>"; never the password.
    std::string description() const;

    // The archived record: a dictionary with "Version" 4 and every field.
    PDPlist encodeWithCoder() const;
    // Reads versions 2, 3 and 4; any other version, a missing or malformed value, or a
    // user name or password with a line break raises NSInternalInconsistencyException.
    static std::shared_ptr<HostObject> initWithCoder(const PDPlist& record);

    // The protocol's registered port for the security: TLS 995 (POP3) or 993 (IMAP2,
    // IMAP4); otherwise 110, 109 or 143. 0 for TLS on POP2, which has no TLS port, and
    // for an unknown protocol.
    static int32_t standardPort(const std::string& protocol, PDConnectionSecurity security);
    // "POP2" for 109, "IMAP2" for 143, "POP3" for any other port.
    static std::string protocolForPort(int32_t port);
    // Empty when text may go into a protocol command; otherwise why not.
    static std::string lineBreakError(const std::string& what, const std::string& text);

private:
    mutable std::mutex lock_;
    std::string host_;
    std::string username_;
    std::string password_; // base64
    std::string protocol_;
    int32_t port_ = 0;
    int32_t passwordLength_ = 0;
    int32_t enabled_ = 1;
    int32_t retrieveAll_ = 0;
    int32_t deleteAfterReceipt_ = 0;
    int32_t usesAPOP_ = 0;
    int32_t reserved_ = 0;
    PDPlist::Dictionary userInfo_;
};

using HostObjectPtr = std::shared_ptr<HostObject>;
using HostList = std::vector<HostObjectPtr>;

/*
 * Holds one account's settings behind a lock and turns them into a property list record and back.
 * encodeWithCoder writes numbers as decimal text; initWithCoder reads them through stringValue and
 * intValue, which raise on a missing or malformed value, and then brings older versions up to
 * date. The password is kept as base64 text and a length, and password() needs both to give the
 * bytes back. The security and the user's own port live in userInfo_ and so travel with the
 * archive without fields of their own. The mutex is not recursive: a method that holds it must not
 * call a locking accessor of the same object.
 */
#include "protocols/HostObject.h"

#include "foundation/PDDataExtensions.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"

#include <algorithm>
#include <charconv>

namespace {

[[noreturn]] void damaged(const std::string& reason)
{
    PDException::raise(NSInternalInconsistencyException, reason);
}

// The result refers to the text inside record and is valid only as long as record is.
const std::string& stringValue(const PDPlist& record, const char* key)
{
    const PDPlist* value = record.find(key);
    if (!value || !value->isString())
        damaged(PDFormat("host record without a %s text", key));
    return value->string();
}

int32_t intValue(const PDPlist& record, const char* key)
{
    const std::string& text = stringValue(record, key);
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not part of the number, so the check of end
    // refuses "110x". A value too large for int32_t comes back as an error code.
    if (ec != std::errc() || end != text.data() + text.size())
        damaged(PDFormat("host record with a bad %s: \"%@\"", key, text));
    return value;
}

} // namespace

HostObject::HostObject() = default;

std::string HostObject::host() const
{
    std::lock_guard lock(lock_);
    return host_;
}

void HostObject::setHost(const std::string& host)
{
    std::lock_guard lock(lock_);
    host_ = host;
}

std::string HostObject::username() const
{
    std::lock_guard lock(lock_);
    return username_;
}

bool HostObject::setUsername(const std::string& username, std::string* error)
{
    std::string refused = lineBreakError("user name", username);
    if (!refused.empty()) {
        if (error)
            *error = refused;
        return false;
    }
    std::lock_guard lock(lock_);
    username_ = username;
    return true;
}

std::string HostObject::password() const
{
    std::lock_guard lock(lock_);
    // Text that does not decode gives an empty password instead of an exception.
    std::string bytes = PDData::decodedBase64Text(password_).value_or("");
    // A stored length beyond the decoded bytes reads only what is there.
    bytes.resize(std::min(bytes.size(), size_t(std::max<int32_t>(passwordLength_, 0))));
    return bytes;
}

bool HostObject::setPassword(const std::string& password, std::string* error)
{
    std::string refused = lineBreakError("password", password);
    // The length is kept as an int32_t, so a password it could not count is refused before the
    // cast below.
    if (refused.empty() && password.size() > size_t(INT32_MAX))
        refused = "The password is too long.";
    if (!refused.empty()) {
        if (error)
            *error = refused;
        return false;
    }
    std::lock_guard lock(lock_);
    // Length and base64 text change under one lock, so password() cannot pair the new length with
    // the old text.
    passwordLength_ = int32_t(password.size());
    password_ = PDData::encodedBase64Text(password);
    return true;
}

std::string HostObject::protocol() const
{
    std::lock_guard lock(lock_);
    return protocol_;
}

void HostObject::setProtocol(const std::string& protocol)
{
    std::lock_guard lock(lock_);
    protocol_ = protocol;
}

int32_t HostObject::port() const
{
    std::lock_guard lock(lock_);
    return port_;
}

void HostObject::setPort(int32_t port)
{
    std::lock_guard lock(lock_);
    port_ = port;
}

// Kept as an integer because the archive stores a number; any value other than 0 counts as on.
bool HostObject::enabled() const
{
    std::lock_guard lock(lock_);
    return enabled_ != 0;
}

void HostObject::setEnabled(bool enabled)
{
    std::lock_guard lock(lock_);
    enabled_ = enabled;
}

bool HostObject::retrieveAll() const
{
    std::lock_guard lock(lock_);
    return retrieveAll_ != 0;
}

void HostObject::setRetrieveAll(bool retrieveAll)
{
    std::lock_guard lock(lock_);
    retrieveAll_ = retrieveAll;
}

bool HostObject::deleteAfterReceipt() const
{
    std::lock_guard lock(lock_);
    return deleteAfterReceipt_ != 0;
}

void HostObject::setDeleteAfterReceipt(bool deleteAfterReceipt)
{
    std::lock_guard lock(lock_);
    deleteAfterReceipt_ = deleteAfterReceipt;
}

bool HostObject::usesAPOP() const
{
    std::lock_guard lock(lock_);
    return usesAPOP_ != 0;
}

void HostObject::setUsesAPOP(bool usesAPOP)
{
    std::lock_guard lock(lock_);
    usesAPOP_ = usesAPOP;
}

PDConnectionSecurity HostObject::security() const
{
    std::lock_guard lock(lock_);
    auto found = userInfo_.find(SecurityKey);
    // A name that fromName does not know falls through to the default, just like a missing one.
    // Until setSecurity stores a choice, the answer therefore follows the host name.
    if (found != userInfo_.end() && found->second.isString())
        if (auto security = PDSecurity::fromName(found->second.string()))
            return *security;
    return PDSecurity::isThisMachine(host_) ? PDConnectionSecurity::None : PDConnectionSecurity::TLS;
}

void HostObject::setSecurity(PDConnectionSecurity security)
{
    std::lock_guard lock(lock_);
    userInfo_[SecurityKey] = PDPlist(PDSecurity::name(security));
}

int32_t HostObject::userPort() const
{
    std::lock_guard lock(lock_);
    auto found = userInfo_.find(PortKey);
    if (found == userInfo_.end() || !found->second.isString())
        return 0;
    const std::string& text = found->second.string();
    int32_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Anything but a whole number from 1 to 65535 counts as no port of its own: "0", "70000" and
    // "99x" all give 0.
    if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
        return 0;
    return port;
}

void HostObject::setUserPort(int32_t port)
{
    std::lock_guard lock(lock_);
    if (port > 0)
        userInfo_[PortKey] = PDPlist(std::to_string(port));
    else
        userInfo_.erase(PortKey);
}

PDPlist::Dictionary HostObject::userInfo() const
{
    std::lock_guard lock(lock_);
    return userInfo_;
}

// Replaces the dictionary as a whole: a Security or Port entry that the new one lacks is gone, and
// security() and userPort() go back to their defaults.
void HostObject::setUserInfo(const std::optional<PDPlist::Dictionary>& userInfo)
{
    if (!userInfo)
        return;
    std::lock_guard lock(lock_);
    userInfo_ = *userInfo;
}

std::string HostObject::encodedPassword() const
{
    std::lock_guard lock(lock_);
    return password_;
}

int32_t HostObject::passwordLength() const
{
    std::lock_guard lock(lock_);
    return passwordLength_;
}

std::string HostObject::accountFileName() const
{
    auto safe = [](const std::string& part) {
        std::string text;
        for (char c : part) {
            // A slash would split the name into directories and a NUL would end it early where it
            // is used as a C string. "a/b" becomes "a%2Fb".
            if (c == '/')
                text += "%2F";
            else if (c != '\0')
                text += c;
        }
        return text;
    };
    std::lock_guard lock(lock_);
    return safe(username_) + "_" + safe(host_) + "_" + safe(protocol_);
}

std::string HostObject::description() const
{
    std::lock_guard lock(lock_);
    std::string text = "<HostObject: " + username_ + "@" + host_;
    if (!protocol_.empty())
        text += " " + protocol_;
    if (port_ != 0)
        text += " port " + std::to_string(port_);
    return text + ">";
}

int32_t HostObject::standardPort(const std::string& protocol, PDConnectionSecurity security)
{
    const bool tls = security == PDConnectionSecurity::TLS;
    if (protocol == "POP3")
        return tls ? 995 : 110;
    if (protocol == "IMAP4" || protocol == "IMAP2")
        return tls ? 993 : 143;
    if (protocol == "POP2")
        return tls ? 0 : 109;
    return 0;
}

std::string HostObject::protocolForPort(int32_t port)
{
    if (port == 109)
        return "POP2";
    if (port == 143)
        return "IMAP2";
    return "POP3";
}

std::string HostObject::lineBreakError(const std::string& what, const std::string& text)
{
    // The length 3 is given because a string built from the bare literal would end at the NUL and
    // not search for it.
    if (text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos)
        return "";
    return PDFormat("The %@ may not contain a line break or a NUL character.", what);
}

// The lock is held for the whole dictionary, so the record is one consistent state even while
// another thread edits the account. The version written is the current one, whatever version the
// account was loaded from.
PDPlist HostObject::encodeWithCoder() const
{
    std::lock_guard lock(lock_);
    auto number = [](int32_t v) { return PDPlist(std::to_string(v)); };
    return PDPlist(PDPlist::Dictionary{
        {"Version", number(classVersion)},
        {"Host", host_},
        {"Username", username_},
        {"Port", number(port_)},
        {"DeleteAfterReceipt", number(deleteAfterReceipt_)},
        {"PasswordLength", number(passwordLength_)},
        {"RetrieveAll", number(retrieveAll_)},
        {"Enabled", number(enabled_)},
        {"UsesAPOP", number(usesAPOP_)},
        {"Reserved", number(reserved_)},
        {"Password", password_},
        {"Protocol", protocol_},
        {"UserInfo", PDPlist(userInfo_)},
    });
}

// Reads the fields that the accepted versions share, then those that depend on the version, and
// last checks the texts that go into commands. A raise at any point abandons the half-filled
// object, so the caller never gets part of an account.
std::shared_ptr<HostObject> HostObject::initWithCoder(const PDPlist& record)
{
    if (!record.isDictionary())
        damaged("host record that is not a dictionary");
    int32_t version = intValue(record, "Version");
    if (version < 2 || version > classVersion)
        damaged(PDFormat("Unsupported version (%d) of %@", version, "HostObject"));
    if (version < classVersion)
        PD_LOG_WARNING("HostObject",
                       PDFormat("Unarchiving outdated version %d of %@", version, "HostObject"));

    // The fields are written without the lock, since no other thread can know this object yet.
    auto host = std::make_shared<HostObject>();
    host->host_ = stringValue(record, "Host");
    host->username_ = stringValue(record, "Username");
    host->port_ = intValue(record, "Port");
    host->deleteAfterReceipt_ = intValue(record, "DeleteAfterReceipt");
    host->passwordLength_ = intValue(record, "PasswordLength");
    host->retrieveAll_ = intValue(record, "RetrieveAll");
    // Checked before the length is cast to size_t below, where a negative one would turn into a
    // huge number.
    if (host->passwordLength_ < 0)
        damaged(PDFormat("host record with a negative password length %d", host->passwordLength_));

    if (version == 2) {
        // The plain-text password of a fixed 40-character field, up to its first NUL.
        std::string plain = stringValue(record, "Password");
        // find gives npos when there is no NUL, and min then picks 40. "abc", a NUL and "xy" give
        // "abc"; a text of 50 characters gives its first 40.
        plain = plain.substr(0, std::min(plain.find('\0'), size_t(40)));
        host->passwordLength_ = int32_t(plain.size());
        host->password_ = PDData::encodedBase64Text(plain);
        // Version 2 reads no Enabled, UsesAPOP or Reserved: the account is switched on and the
        // other two keep their default of 0.
        host->enabled_ = 1;
    } else {
        host->enabled_ = intValue(record, "Enabled");
        host->usesAPOP_ = intValue(record, "UsesAPOP");
        host->reserved_ = intValue(record, "Reserved");
        host->password_ = stringValue(record, "Password");
        std::optional<std::string> decoded = PDData::decodedBase64Text(host->password_);
        if (!decoded)
            damaged("host record whose password is not in base64 form");
        // More bytes than the length are accepted, as password() cuts the text to the stored
        // length; fewer mean that part of the password is gone.
        if (decoded->size() < size_t(host->passwordLength_))
            damaged("host record whose password is shorter than its stored length");
    }

    if (version == classVersion) {
        host->protocol_ = stringValue(record, "Protocol");
        const PDPlist* info = record.find("UserInfo");
        if (!info || !info->isDictionary())
            damaged("host record without a UserInfo dictionary");
        host->userInfo_ = info->dictionaryValue();
        // Every loaded account uses its protocol's standard port.
        host->port_ = 0;
    } else {
        // Versions 2 and 3 read no protocol, so the port tells it: 143 gives "IMAP2" and 110 gives
        // "POP3". Unlike in version 4, the port itself is kept.
        host->protocol_ = protocolForPort(host->port_);
    }

    // The fields were filled without the setters, so the refusals that the setters make are
    // repeated here. The password is checked in its decoded form, because base64 text would hide a
    // line break.
    std::string refused = lineBreakError("user name", host->username_);
    if (refused.empty())
        refused = lineBreakError("password", host->password());
    if (!refused.empty())
        damaged(PDFormat("host %@: %@", host->host_, refused));
    return host;
}

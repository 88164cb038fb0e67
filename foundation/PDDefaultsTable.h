// The keys of the defaults store, one constant per key, spelt as stored.
#pragma once

namespace PDDefaults {

// The program's own settings. Their defaults ship in the "Defaults" resource, except
// Version (written at every start; its absence marks the first start) and the keys
// that have none.

inline constexpr const char* Version = "Version";
inline constexpr const char* GaugeColor = "GaugeColor";
inline constexpr const char* DisplayProgressGauge = "DisplayProgressGauge";
inline constexpr const char* DisplayMailboxesOnStartup = "DisplayMailboxesOnStartup";
inline constexpr const char* MessageForegroundColor = "MessageForegroundColor";
inline constexpr const char* MessageBackgroundColor = "MessageBackgroundColor";
inline constexpr const char* RequestReadReceipt = "RequestReadReceipt";
inline constexpr const char* SendReadReceipt = "SendReadReceipt";
inline constexpr const char* DisplayDeletedMessages = "DisplayDeletedMessages";
inline constexpr const char* OutboundMailType = "OutboundMailType";
inline constexpr const char* MIMEPreferredUnicodeEncoding = "MIMEPreferredUnicodeEncoding";
inline constexpr const char* MIMEBase64EncodingThreshold = "MIMEBase64EncodingThreshold";
inline constexpr const char* ArchiveOutboundMail = "ArchiveOutboundMail";
inline constexpr const char* ExpandAliases = "ExpandAliases";
inline constexpr const char* MailboxBrowserWidth = "MailboxBrowserWidth";
inline constexpr const char* AddressBookBrowserWidth = "AddressBookBrowserWidth";
inline constexpr const char* HideOnAutolaunch = "HideOnAutolaunch";
inline constexpr const char* AdditionalBerkleyMailSources = "AdditionalBerkleyMailSources";
inline constexpr const char* MailDirectory = "MailDirectory";
inline constexpr const char* MailboxesDirectory = "MailboxesDirectory";
inline constexpr const char* RetrieveOnStartup = "RetrieveOnStartup";
inline constexpr const char* TimedMailRetrieval = "TimedMailRetrieval";
inline constexpr const char* TimeScale = "TimeScale";
inline constexpr const char* ContinueAfterFailedAPOP = "ContinueAfterFailedAPOP";
inline constexpr const char* WarnOnError = "WarnOnError";
inline constexpr const char* SpoolUsername = "SpoolUsername";
inline constexpr const char* MailHost = "MailHost";
inline constexpr const char* MailFrom = "MailFrom";
inline constexpr const char* MailReplyTo = "MailReplyTo";
inline constexpr const char* HeaderFont = "HeaderFont";
inline constexpr const char* FixedWidthFont = "FixedWidthFont";
inline constexpr const char* RichTextFont = "RichTextFont";
inline constexpr const char* IMAP4Home = "IMAP4Home";
inline constexpr const char* GnutarPath = "GnutarPath";
inline constexpr const char* CompressPath = "CompressPath";
inline constexpr const char* UncompressPath = "UncompressPath";
inline constexpr const char* QuotePrefix = "QuotePrefix";
inline constexpr const char* QuoteHeader = "QuoteHeader";
inline constexpr const char* QuoteCursorPositionAtEnd = "QuoteCursorPositionAtEnd";
inline constexpr const char* CaseSensitiveFind = "CaseSensitiveFind";
inline constexpr const char* MessageSortingMethod = "MessageSortingMethod";
inline constexpr const char* LockFileTimeout = "LockFileTimeout";
inline constexpr const char* LockFileRetries = "LockFileRetries";

// Keys that components register when they are first used.

inline constexpr const char* TimeoutMilliseconds = "TimeoutMilliseconds";
inline constexpr const char* TimeoutRetries = "TimeoutRetries";
inline constexpr const char* LingerTime = "LingerTime";
// The longest line a server may send, in bytes (1 MB until set).
inline constexpr const char* MaximumLineLength = "MaximumLineLength";
// Unset or 0: the standard port of SMTPSecurity (465 for TLS, 587 for STARTTLS, 25).
inline constexpr const char* SMTPPort = "SMTPPort";
// "TLS", "STARTTLS" or "None"; unset: None when MailHost is this machine, else STARTTLS.
inline constexpr const char* SMTPSecurity = "SMTPSecurity";
// The relay login; no authentication while SMTPUser is empty.
inline constexpr const char* SMTPUser = "SMTPUser";
// A file of the user's, readable by no one else, whose first line is the password.
inline constexpr const char* SMTPPasswordFile = "SMTPPasswordFile";
inline constexpr const char* POP3 = "POP3";
inline constexpr const char* POP2 = "POP2";
inline constexpr const char* IMAP2 = "IMAP2";
inline constexpr const char* IMAP4 = "IMAP4";
inline constexpr const char* URLFont = "URLFont";
inline constexpr const char* HeaderDetailColorized = "HeaderDetailColorized";
inline constexpr const char* HeaderDetailBold = "HeaderDetailBold";
inline constexpr const char* HeaderDetailUnderlined = "HeaderDetailUnderlined";
inline constexpr const char* HeaderDetailPlaceHeaderAbove = "HeaderDetailPlaceHeaderAbove";
inline constexpr const char* HeaderDetailTitleColor = "HeaderDetailTitleColor";
inline constexpr const char* HeaderDetailTextColor = "HeaderDetailTextColor";
inline constexpr const char* PDLogTransactions = "PDLogTransactions";
inline constexpr const char* PDLogsEnabled = "PDLogsEnabled";
inline constexpr const char* PDLogDestinations = "PDLogDestinations";
inline constexpr const char* PDLogCriteria = "PDLogCriteria";
inline constexpr const char* PDDisabledLogs = "PDDisabledLogs";
inline constexpr const char* PDWizards = "PDWizards";
inline constexpr const char* MIMEEncodings = "MIMEEncodings";
inline constexpr const char* MIMEUnicodeEncodings = "MIMEUnicodeEncodings";

// Set by the desktop, only read by the program.

inline constexpr const char* NSAutoLaunch = "NSAutoLaunch";
inline constexpr const char* NXAutoLaunch = "NXAutoLaunch";
inline constexpr const char* NSFontSize = "NSFontSize";

} // namespace PDDefaults

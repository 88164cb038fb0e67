// The transaction log "Pellwin.log": a raw transcript of everything the socket line
// connections send and receive, switched on by the PDLogTransactions default (read once
// per run).
//
// The file lives in the per-user temporary directory (mode 0700). Each write takes a
// process-wide lock, opens the file with O_APPEND|O_CREAT|O_NOFOLLOW and mode 0600
// (refusing a symbolic link or anything but a regular file of ours), appends the text
// whole and closes it. Nothing is added: no time, no direction, no separator. When a
// write fails the text goes to standard error instead and the connection carries on.
//
// Before text reaches the file, the secrets of the dialogue are replaced by "********":
// POP3 "PASS x" and the digest of "APOP user digest", POP2 "HELO user password", IMAP
// "tag LOGIN user password" (atom, quoted or literal), the initial response of "AUTH" and
// "tag AUTHENTICATE", and every line the client sends while such an exchange is answered
// by challenges ("334 ..." or "+ ..."). Each connection keeps its own MaskState.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr const char* PDLogTransactionsKey = "PDLogTransactions";
inline constexpr const char* PDTransactionLogFileName = "Pellwin.log";

class PDTransactionLog {
public:
    enum class Direction { Sent, Received };

    // What one connection's dialogue has shown so far. Text may arrive in pieces that
    // split lines anywhere.
    struct MaskState {
        // An authentication exchange is under way: client lines are credentials until the
        // server answers with something other than a challenge.
        bool authExchange = false;
        // The client line being sent: its start (up to a limit) and length so far.
        std::string sentHead;
        size_t sentLength = 0;
        bool sentLineIsSecret = false;
        bool maskWritten = false;
        // The start of the server line being received.
        std::string receivedHead;
        bool receivedClassified = false;
    };

    static constexpr const char* mask = "********";

    // The text as it may be logged: sent text with its secrets masked, received text as
    // it stands. Either direction advances the state.
    static std::string maskSecrets(std::string_view text, MaskState& state,
                                   Direction direction = Direction::Sent);

    // The PDLogTransactions switch: read from the user defaults on first use, unless set.
    static bool isEnabled();
    static void setEnabled(bool enabled);

    // The file: the per-user temporary directory joined with "Pellwin.log", worked out on
    // first use and kept. setPath replaces it; an empty path is worked out again.
    static std::string path();
    static void setPath(const std::string& path);

    // Masks and appends when the switch is on; does nothing otherwise.
    static void logSent(std::string_view text, MaskState& state);
    static void logReceived(std::string_view text, MaskState& state);

    // Appends text to the file at path in the safe form above; false with the reason in
    // *error when the file cannot be opened or written.
    static bool appendToFile(const std::string& path, std::string_view text,
                             std::string* error = nullptr);
};

// The sender address the mailer uses when none is configured.
#pragma once

#include <string>

// "%@@%@" of the login name and this host's name, e.g. "jane@mailbox".
std::string currentUserEmailAddress();

// The local machine as the mail code names it (the greeting of a mail session, the
// holder of a lock file).
#pragma once

#include <string>

class PDHost {
public:
    static PDHost currentHost() { return PDHost(); }
    // The machine's name, or "localhost" when it has none.
    std::string name() const;
};

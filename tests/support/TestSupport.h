// Shared test helpers: a scratch home for tests that touch the user's files.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A fresh directory that HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR point into for
// the life of the object; removed with everything in it afterwards.
class ScratchHome {
public:
    ScratchHome();
    ~ScratchHome();
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string saved_[4];
    bool had_[4] = {};
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);

// Runs a shell command line; its exit status (-1 when it did not exit) and what it wrote
// on standard output and standard error together.
struct CommandResult {
    int status;
    std::string output;
};
CommandResult runCommand(const std::string& commandLine);
// The built pellwin with the given arguments (already quoted for the shell).
CommandResult runPellwin(const std::string& arguments);
// Runs a program (looked up on PATH) to its end, without a shell; its exit status, -1
// when it could not run or did not exit.
int run(std::vector<std::string> args);
// A text quoted for the shell.
std::string shellQuote(const std::string& text);

} // namespace testsupport

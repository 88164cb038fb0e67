// pellwin-gui: the window program, started by pellwin for "gui" and a line with no command.
// It runs every command the headless program does, too.
#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/WindowProgram.h"
#include "ui/PDAddressBook.h"
#include "ui/qt/QtApplication.h"

#include <iostream>

namespace {

// The toolkit aborts the process when it finds no display; this says so in one line.
int runWindows(int argc, char** argv)
{
    if (auto reason = WindowProgram::missingDisplay(argc, argv)) {
        std::cerr << *reason << '\n';
        return PellwinExitFailure;
    }
    return QtApplication::run(argc, argv);
}

} // namespace

int main(int argc, char** argv)
{
    PDAddressBook::installAddressExpander();
    return Application::main(argc, argv, &runWindows);
}

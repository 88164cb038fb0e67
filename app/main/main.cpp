// pellwin: the headless commands. It links no toolkit; what needs a window is handed to the
// window program (window_main.cpp).
#include "app/Application.h"
#include "app/WindowProgram.h"
#include "foundation/PDUserDefaults.h"
#include "ui/PDAddressBook.h"

int main(int argc, char** argv)
{
    if (WindowProgram::needsWindow(PDUserDefaults::setArguments(std::vector<std::string>(argv + 1, argv + argc))))
        return WindowProgram::exec(argc, argv);
    // Personal groups are expanded wherever mail is sent, windowed or not.
    PDAddressBook::installAddressExpander();
    return Application::main(argc, argv, nullptr);
}

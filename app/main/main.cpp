// pellwin: the headless commands. It links no toolkit; what needs a window is handed to the
// window program (window_main.cpp).
#include "app/Application.h"
#include "app/WindowProgram.h"
#include "foundation/PDFileManagerExtensions.h"
#include "foundation/PDUserDefaults.h"
#include "smtp/SMTPMailer.h"
#include "ui/PDAddressBook.h"

namespace {

// Sending expands personal groups only. Without a composer to complete names, the book's
// user list is read from the password file instead of walking the user database, which
// loads name-service modules and costs a send more than its delivery does.
void installAddressExpander()
{
    PDSMTPMailer::setAddressExpander([](const std::string& field) {
        static PDAddressBook book(PDAddressBook::SystemSources{PDSystemPasswordFile},
                                  PDFileManager::resourceDirectory() + "/" + PDPersonalAliasFileName);
        return book.expandedAddressesWithString(field);
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (WindowProgram::needsWindow(PDUserDefaults::setArguments(std::vector<std::string>(argv + 1, argv + argc))))
        return WindowProgram::exec(argc, argv);
    installAddressExpander();
    return Application::main(argc, argv, nullptr);
}

#include "app/Application.h"
#include "ui/PDAddressBook.h"

#ifdef PELLWIN_HAVE_QT
#include "ui/qt/QtApplication.h"
#endif

int main(int argc, char** argv)
{
    // Personal groups are expanded wherever mail is sent, windowed or not.
    PDAddressBook::installAddressExpander();
#ifdef PELLWIN_HAVE_QT
    return Application::main(argc, argv, &QtApplication::run);
#else
    return Application::main(argc, argv, nullptr);
#endif
}

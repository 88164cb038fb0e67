#include "app/Application.h"

#ifdef PELLWIN_HAVE_QT
#include "ui/qt/QtApplication.h"
#endif

int main(int argc, char** argv)
{
#ifdef PELLWIN_HAVE_QT
    return Application::main(argc, argv, &QtApplication::run);
#else
    return Application::main(argc, argv, nullptr);
#endif
}

// Launch shared by the window front end and the headless commands.
#pragma once

#include "app/Controller.h"

#include <functional>
#include <string>
#include <vector>

namespace Application {

using Warning = std::function<void(const std::string& text)>;
// The window front end: runs the application until it quits and returns the exit status.
using GuiEntry = int (*)(int argc, char** argv);

// Crash and signal handling, the main thread, and the "-Key value" settings of the
// command line; returns the other arguments.
std::vector<std::string> initialize(int argc, char** argv);
// Defaults registration and the start-up checks; warnings go to warn.
void startDefaults(const Warning& warn);
// The mail stores the controller works with.
Controller::Services services();

// The whole program: parses the command line and runs the command. gui is null when the
// program was built without its window front end.
int main(int argc, char** argv, GuiEntry gui);

} // namespace Application

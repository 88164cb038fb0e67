// The window front end: the Qt application around the controller.
#pragma once

namespace QtApplication {

// Runs the application until it quits; returns the exit status.
int run(int argc, char** argv);

} // namespace QtApplication

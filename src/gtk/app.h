// Entry of the desktop program.
#pragma once

namespace qs::gtk {

// Builds the application, runs its setup and its event loop; answers the exit
// status of the process.
int run(int argc, char** argv);

}  // namespace qs::gtk

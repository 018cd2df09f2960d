/*
 * Hands the command line to `run` and exits with its result.
 */
#include "gtk/app.h"

int main(int argc, char** argv) { return qs::gtk::run(argc, argv); }

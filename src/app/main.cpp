/*
 * Hands the command line to run() and returns its exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return dorvane::app::run(argc, argv); }

/*
 * Passes the command line to kelo::runMain and exits with its result.
 */
#include "back/frame/startup.h"

int main(int argc, char** argv) { return kelo::runMain(argc, argv); }

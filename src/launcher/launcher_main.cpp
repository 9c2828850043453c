/*
 * Hands the process's arguments to `run` and exits with its result.
 */
#include "launcher.hpp"

int main(int argc, char** argv) { return orvane::launcher::run(argc, argv); }

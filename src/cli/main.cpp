/*
 * Passes the arguments to Main and returns its result.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return vigrel::cli::Main(argc, argv); }

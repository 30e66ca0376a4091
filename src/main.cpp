/*
 * Hands the command line to the launcher and returns its exit status.
 */
#include "launcher/cli.h"

int main(int argc, char** argv) { return quillmark::launcher::main(argc, argv); }

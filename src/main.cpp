/*
 * Hands the command line to Execute, whose result becomes the exit status.
 */
#include "cmd/root.h"

int main(int argc, char** argv) { return corvane::cmd::Execute(argc, argv); }

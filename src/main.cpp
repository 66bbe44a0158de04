/*
 * Hands the command line over and returns the exit status.
 */
#include "cli/program.hpp"

int main(int argc, char** argv) { return zimbrel::cli::main_entry(argc, argv); }

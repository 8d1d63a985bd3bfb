/*
 * Hands the command line to run; main then returns 0.
 */
#include "lib/app.hpp"

int main(int argc, char** argv) { tv::lib::run(argc, argv); }

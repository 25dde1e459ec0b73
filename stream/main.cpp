/*
 * Process entry point: forwards argc and argv to ombrafell_stream::main and returns its exit
 * status.
 */
#include "stream/main/entry.hpp"

int main(int argc, char** argv) { return ombrafell_stream::main(argc, argv); }

// The standard regular expressions for the shell's tests. g++ 12 wrongly warns, with the
// sanitizers on, that the library's expression compiler reads a state it has not set
// (-Wmaybe-uninitialized); the warning is given in the library's own code, so it is turned off
// for that header alone.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

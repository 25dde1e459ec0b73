// The process entry of ombrafell-stream.
#pragma once

namespace ombrafell_stream {

// Parses the command line, installs logging, fixes the data folder and runs one
// subcommand. Returns the process exit status (0, 1 or 2).
int main(int argc, char** argv);

}  // namespace ombrafell_stream

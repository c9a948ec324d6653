// The command-line commands beside serving: --version and backup.
#pragma once

namespace halvorin {

// Runs the command that argv names ("--version", "backup DEST") and returns
// the process's exit status: 0 on success, 1 when the command failed, 2 for
// a command line it does not know (with a usage line on standard error).
int RunCommand(int argc, char** argv);

}  // namespace halvorin

// The program entry: tells the mode from the arguments, runs it, and turns its outcome into
// output and the exit status.
#pragma once

namespace cb {

// Returns the exit status; the caller returns it from main.
int runEntry(int argc, char** argv);

}  // namespace cb

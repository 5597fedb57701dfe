// The agent's start-up sequence, run by main in the main task.
#pragma once

namespace qn::agent {

// Runs the agent; returns the process's exit code when start-up ends early. Fatal errors of the
// main task end the process with code 125.
int Main(int argc, char** argv);

}  // namespace qn::agent

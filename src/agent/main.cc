// qn-os-metrics: the host monitoring agent.
#include "agent/agent.h"

int main(int argc, char** argv) { return qn::agent::Main(argc, argv); }

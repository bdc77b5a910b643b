// brivex: one process per control connection, started by the super-server.
#include "core/startup.hpp"

int main(int argc, char** argv, char** envp) { brivex::brivex_main(argc, argv, envp); }

// src/host/main/main.cpp — zantcomm-host, the carrier's receiver.
#include "host/main/verbs.h"

int main(int argc, char** argv) { return host_main(argc, argv); }

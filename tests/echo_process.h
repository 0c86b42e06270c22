// The echo server example in a child process, for the tests that run the built
// program end to end. Every wait on it is bounded; a test that leaves it
// running has it killed.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

#include "server_process.h"

#ifndef ORVEK_ECHO_SERVER_PATH
#define ORVEK_ECHO_SERVER_PATH ""
#endif

// The echo server started with `args`, optionally with at most `descriptors`
// open descriptors (soft and hard limit, so that it cannot raise its own).
struct EchoProcess : ServerProcess {
    explicit EchoProcess(const std::vector<std::string>& args, rlim_t descriptors = 0)
        : ServerProcess(ORVEK_ECHO_SERVER_PATH, "echo_server: listening on [::]:", args, descriptors) {}
};

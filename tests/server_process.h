// An example server in a child process, for the tests that run a built
// program end to end and learn its port from the line it prints on standard
// output. Every wait on it is bounded; a test that leaves it running has it
// killed.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "net_support.h"
#include "orveklib/core.h"

// `program` started with `args`, optionally with at most `descriptors` open
// descriptors (soft and hard limit, so that it cannot raise its own).
// `listening` is the start of the line that names its port.
struct ServerProcess {
    pid_t pid = -1;
    int out = -1;
    std::string line;  // the first line on its standard output (waited for at most 10 s)
    uint16 port = 0;   // the port that line names; 0 if it is not the listening line

    ServerProcess(const char* program, const std::string& listening, std::vector<std::string> args,
                  rlim_t descriptors = 0) {
        // The run of the server tests on io_uring starts the servers on it,
        // and fails a server that says it is not on it.
        bool uring = net::testingIoUring() && backendOption(program);
        if (uring) args.insert(args.end(), {"--backend", "io_uring"});
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], 1);
            if (descriptors) {
                rlimit limit = {descriptors, descriptors};
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
            }
            std::vector<char*> argv = {(char*)program};
            for (const std::string& a : args) argv.push_back((char*)a.c_str());
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        close(pipeFds[1]);
        out = pipeFds[0];
        auto deadline = net::Clock::now() + std::chrono::seconds(10);
        char c;
        while (line.find('\n') == std::string::npos && net::waitReadable(out, net::msLeft(deadline)) &&
               read(out, &c, 1) == 1) {
            line += c;
        }
        if (line.compare(0, listening.size(), listening) == 0) port = (uint16)atoi(line.c_str() + listening.size());
        if (uring && port) {
            EXPECT_NE(line.find(" on io_uring\n"), std::string::npos) << line;
        }
    }

    // Whether the program takes --backend (the chat server does not).
    static bool backendOption(const char* program) {
        std::string name = program;
        return name.find("echo_server") != std::string::npos || name.find("http_server") != std::string::npos;
    }
    ~ServerProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // How many descriptors it has open now (0 when that cannot be read).
    size_t openDescriptors() const {
        size_t count = 0;
        DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
        if (!dir) return 0;
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
        return count;
    }

    // Waits until it has `count` descriptors open, or at least (`atLeast`) or
    // at most that many; false after `timeoutMs`.
    bool awaitDescriptors(size_t count, bool atLeast, int timeoutMs = 10000) const {
        auto deadline = net::Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t open = openDescriptors();
            if (atLeast ? open >= count : open <= count) return true;
            if (net::msLeft(deadline) == 0) return false;
            usleep(2000);
        }
    }

    // Whether it is still running; once it is not, it has been waited for.
    bool running() {
        if (pid <= 0) return false;
        int status = 0;
        pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == 0) return true;
        if (waited == pid) exitStatus = statusOf(status);
        pid = -1;
        return false;
    }

    // The exit status after `signal` (128 + signal number if it died of one),
    // or -1 if it did not exit within 10 s. Signals nothing once it has exited
    // (or never started): then the status it exited with, or -1.
    int stop(int signal = SIGTERM) {
        if (pid <= 0) return exitStatus;
        kill(pid, signal);
        auto deadline = net::Clock::now() + std::chrono::seconds(10);
        int status = 0;
        pid_t waited;
        while ((waited = waitpid(pid, &status, WNOHANG)) == 0) {
            if (net::msLeft(deadline) == 0) return -1;
            usleep(2000);
        }
        pid = -1;
        exitStatus = waited > 0 ? statusOf(status) : -1;
        return exitStatus;
    }

private:
    int exitStatus = -1;
    static int statusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
};

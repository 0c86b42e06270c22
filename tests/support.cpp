/*
 * Helpers that tests use to touch the operating system: catching output, temporary files, child
 * processes, signals and mounts. A static object sets up the library core before main, so test
 * bodies can rely on it. Both ways of starting a child fork, hand results back through pipes and
 * fold the wait status into a single number. The timer and the mount change state of the whole
 * process, so the timer undoes its change on destruction, while the mount belongs in a child made
 * by runInChild.
 */
#include "support.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "orveklib/core.h"

namespace {
// The library's main would make the scratch arenas; tests have no such main.
struct CoreInit {
    // Runs during static initialisation, before main. A failure aborts the whole test binary,
    // since no test could then use the arenas.
    CoreInit() {
        if (!initialiseOrvekCore()) abort();
    }
} coreInit;

// Reads until end of file, so on a pipe it returns only once the write ends are closed.
std::string drain(int fd) {
    std::string out;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, (size_t)got);
    return out;
}
}  // namespace

// A temporary file takes the output instead of a pipe, so `body` can write any amount with nobody
// reading. Text held in a stdio buffer must be flushed inside `body` to be caught.
std::string captureFd(int fd, const std::function<void()>& body) {
    char path[] = "/tmp/orvek-capture-XXXXXX";
    int file = mkstemp(path);
    if (file < 0) throw std::runtime_error("mkstemp");
    // The name goes at once; the open descriptor keeps the file alive until it is closed.
    unlink(path);
    int saved = dup(fd);
    dup2(file, fd);
    body();
    dup2(saved, fd);
    close(saved);
    // `fd` was a duplicate sharing this file offset, so the writes left it at the end.
    lseek(file, 0, SEEK_SET);
    std::string out = drain(file);
    close(file);
    return out;
}

std::string makeTempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvek-test-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` then holds the real directory name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        // Changing directory comes before execv, so a relative `program` is looked up from `cwd`.
        // Exit status 126 means chdir failed, 127 that execv did.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        argv.push_back((char*)program.c_str());
        for (const std::string& a : args) argv.push_back((char*)a.c_str());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held these write ends, drain would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    // Drain stderr on a second pass; outputs in these tests are small enough
    // that the child never blocks on a full stderr pipe while we read stdout.
    RunResult result;
    result.out = drain(outPipe[0]);
    result.err = drain(errPipe[0]);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 9 reports 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// The handler goes in before the timer starts, because an unhandled SIGALRM ends the process.
InterruptingTimer::InterruptingTimer() {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the interrupted call returns
    sigaction(SIGALRM, &action, &previous);
    itimerval every = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);
}

// Reverse order of the constructor: the timer stops before the old handler returns, so no late
// tick meets the default action.
InterruptingTimer::~InterruptingTimer() {
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
}

void blockAlarm() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
}

bool systemHasOpenat2() {
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY;
    how.resolve = RESOLVE_BENEATH;
    long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0) close((int)fd);
    // Only ENOSYS counts as missing; another error still shows that the kernel knows the call.
    return fd >= 0 || errno != ENOSYS;
}

// The child sends one byte before running `body`, which tells a failed setup apart from a body
// that happens to return 125.
ChildResult runInChild(const std::function<int()>& body, bool asNobody) {
    int report[2];
    if (pipe(report) != 0) return {false, 0, "pipe failed"};
    pid_t pid = fork();
    if (pid < 0) return {false, 0, "fork failed"};
    if (pid == 0) {
        close(report[0]);
        char dropped = 1;
        if (asNobody && geteuid() == 0) {
            // Groups go first and the user last: once setuid has given up root, the other two
            // calls would be refused.
            dropped = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
        }
        if (write(report[1], &dropped, 1) != 1 || !dropped) _exit(125);
        close(report[1]);
        // _exit skips the exit handlers and stdio flushing inherited from the parent test process.
        _exit(body());
    }
    close(report[1]);
    char dropped = 0;
    // If the child dies before writing, the pipe closes and read returns 0, so `told` is false.
    bool told = read(report[0], &dropped, 1) == 1;
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!told || !dropped) return {false, 0, "the child could not give up root (setuid to 65534 refused)"};
    return {true, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ""};
}

bool mountSmallTmpfs(const std::string& at, size_t bytes) {
    // unshare moves the calling process itself, hence the need for a child. The new namespace can
    // still share mount events with the old one until the root is made private.
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Mounts made here stay in this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    std::string options = "size=" + std::to_string(bytes);
    return mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

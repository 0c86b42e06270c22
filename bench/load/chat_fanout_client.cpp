// The load side of chat_fanout.sh: CLIENTS connections to a chat server on
// [::1]:PORT, one of which sends BYTES of numbered lines, one of which never
// reads, and all the others read and check every byte. Prints one line:
//   seconds=S lines=L lines_per_second=R peak_kib=K readers=N verified=0|1
// where lines counts the lines delivered to all readers together and peak_kib
// is the server's (PID) largest resident size.
//
//   chat_fanout_client PORT PID CLIENTS BYTES
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Seconds as a double from the monotonic clock, so that a change of the wall clock cannot distort
// the measured time or the time limit.
double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Returns a connected blocking socket or -1; a receiveBuffer of 0 keeps the kernel's default size.
int connectTo(int port, int receiveBuffer) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the TCP window is negotiated from the buffer size during the
    // handshake.
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons((uint16_t)port);
    address.sin6_addr = in6addr_loopback;
    if (connect(fd, (sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Counts the entries of /proc/PID/fd, skipping "." and ".."; 0 when the directory cannot be
// opened.
size_t descriptorsOf(int pid) {
    size_t count = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return 0;
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

// Reads the VmHWM line, the kernel's high-water mark of resident memory; -1 when the file or the
// line is absent.
long peakKib(int pid) {
    FILE* status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmHWM:", 6) == 0) kib = atol(line + 6);
    }
    fclose(status);
    return kib;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: chat_fanout_client PORT PID CLIENTS BYTES\n");
        return 2;
    }
    int port = atoi(argv[1]), pid = atoi(argv[2]), clients = atoi(argv[3]);
    size_t bytes = strtoull(argv[4], nullptr, 10);
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::string stream;
    size_t lines = 0;
    // Only whole lines are added, so the stream can pass BYTES by part of a line: at 74 bytes a
    // line, BYTES = 100 gives 2 lines and 148 bytes.
    for (; stream.size() < bytes; lines++) {
        char line[96];
        snprintf(line, sizeof line, "line %09zu from the sender, padded to a typical chat length .........\n", lines);
        stream += line;
    }
    // Taken before the first connect, so that later growth of the count shows accepted
    // connections.
    size_t before = descriptorsOf(pid);
    int sender = connectTo(port, 0), quiet = connectTo(port, 4096);
    std::vector<int> readers;
    // Starts at 2 because the sender and the quiet connection are part of CLIENTS.
    for (int i = 2; i < clients; i++) readers.push_back(connectTo(port, 0));
    for (int fd : readers) {
        if (fd < 0 || sender < 0 || quiet < 0) {
            fprintf(stderr, "chat_fanout_client: a connection failed\n");
            return 1;
        }
    }
    // A finished connect only means that the kernel completed the handshake, so this waits, for
    // about 10 s at most, until the server itself holds a descriptor per client.
    for (int wait = 0; descriptorsOf(pid) < before + (size_t)clients; wait++) {
        if (wait > 5000) {
            fprintf(stderr, "chat_fanout_client: the server did not take every connection\n");
            return 1;
        }
        usleep(2000);
    }

    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < readers.size(); i++) {
        fcntl(readers[i], F_SETFL, fcntl(readers[i], F_GETFL) | O_NONBLOCK);
        epoll_event registration = {};
        registration.events = EPOLLIN;
        // The index rather than the descriptor, since it selects both readers[i] and got[i].
        registration.data.u64 = i;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, readers[i], &registration);
    }
    double start = now();
    // A thread of its own, because send blocks when the server falls behind, while the loop below
    // must keep draining the readers.
    std::thread sending([&] {
        for (size_t at = 0; at < stream.size();) {
            ssize_t sent = send(sender, stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return;
            at += (size_t)sent;
        }
    });
    std::vector<size_t> got(readers.size(), 0);
    size_t done = 0;
    bool verified = true;
    std::vector<char> buffer(1 << 16);
    epoll_event reports[256];
    while (done < readers.size() && now() - start < 600) {
        // The one-second timeout lets the loop recheck its 600 s limit even when nothing arrives.
        int count = epoll_wait(epollFd, reports, 256, 1000);
        for (int r = 0; r < count; r++) {
            size_t i = reports[r].data.u64;
            ssize_t n = recv(readers[i], buffer.data(), buffer.size(), 0);
            // got[i] is the reader's offset in the stream; the length test comes first so that
            // memcmp never reads past its end.
            if (n > 0 &&
                (got[i] + (size_t)n > stream.size() || memcmp(buffer.data(), stream.data() + got[i], (size_t)n)))
                verified = false;
            if (n > 0) got[i] += (size_t)n;
            if (n <= 0 || got[i] >= stream.size()) {
                // Epoll is level-triggered: a closed socket left registered would be reported
                // again and counted in done twice.
                epoll_ctl(epollFd, EPOLL_CTL_DEL, readers[i], nullptr);
                done++;
            }
        }
    }
    double seconds = now() - start;
    sending.join();
    // Catches readers that ended early or ran out of time, whose bytes matched as far as they
    // came.
    for (size_t n : got) verified = verified && n == stream.size();
    printf("seconds=%.3f lines=%zu lines_per_second=%.0f peak_kib=%ld readers=%zu verified=%d\n", seconds,
           lines * readers.size(), (double)(lines * readers.size()) / seconds, peakKib(pid), readers.size(),
           verified ? 1 : 0);
    return verified ? 0 : 1;
}

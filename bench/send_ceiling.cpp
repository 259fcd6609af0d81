// The physical floor of delivering one frame: a minimal program that writes
// the same WebSocket frame to many connected loopback sockets with one send()
// each, then with one writev() of several frames each, then with the sends
// submitted through io_uring, 128 with one system call. Its own CPU time per
// frame is what any server must at least pay per delivery on this machine.
//
// Usage: wrenspeak-bench-send-ceiling CONNECTIONS ROUNDS FRAME_BYTES BATCH
// Prints one JSON object: CPU microseconds per frame for send(), for
// writev() of BATCH frames and for io_uring batches, and the frames written.
//
// A child process reads and discards everything (an epoll loop), so the
// sockets never fill; only the parent's sending thread is measured.

#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "send-ceiling: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// The whole process: io_uring may hand a send to a kernel worker thread of
// this process, which must count too. The reader is another process.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_max < wanted && limit.rlim_max != RLIM_INFINITY) wanted = limit.rlim_max;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// An unmasked server-to-client text frame of `bytes` bytes in all.
std::string frame(std::size_t bytes) {
  const std::size_t payload = bytes > 2 ? bytes - 2 : 0;
  std::string out;
  out += static_cast<char>(0x81);
  out += static_cast<char>(payload);  // callers keep frames under 126 bytes
  out.append(payload, 'x');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CONNECTIONS ROUNDS FRAME_BYTES BATCH\n", argv[0]);
    return 2;
  }
  const int connections = std::atoi(argv[1]);
  const int rounds = std::atoi(argv[2]);
  const std::size_t frame_bytes = static_cast<std::size_t>(std::atoi(argv[3]));
  const int batch = std::atoi(argv[4]);
  if (connections <= 0 || rounds <= 0 || frame_bytes < 2 || frame_bytes > 127 || batch <= 0) {
    std::fprintf(stderr, "send-ceiling: bad arguments\n");
    return 2;
  }
  raise_descriptor_limit(static_cast<rlim_t>(2 * connections + 64));

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  if (listen(listener, 4096) != 0) die("listen");
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  std::vector<int> clients, servers;
  for (int i = 0; i < connections; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0) die("socket");
    if (connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
    const int s = accept(listener, nullptr, nullptr);
    if (s < 0) die("accept");
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clients.push_back(c);
    servers.push_back(s);
  }

  // The reader: drains every client socket until the parent is done.
  int done_pipe[2];
  if (pipe(done_pipe) != 0) die("pipe");
  const pid_t reader = fork();
  if (reader < 0) die("fork");
  if (reader == 0) {
    for (int s : servers) close(s);
    const int ep = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = done_pipe[0];
    epoll_ctl(ep, EPOLL_CTL_ADD, done_pipe[0], &event);
    for (int c : clients) {
      event.data.fd = c;
      epoll_ctl(ep, EPOLL_CTL_ADD, c, &event);
    }
    std::vector<epoll_event> ready(1024);
    std::vector<char> sink(1 << 16);
    for (;;) {
      const int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
      for (int i = 0; i < n; ++i) {
        if (ready[i].data.fd == done_pipe[0]) _exit(0);
        while (recv(ready[i].data.fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
      }
    }
  }
  for (int c : clients) close(c);

  const std::string one_frame = frame(frame_bytes);
  std::vector<iovec> iov(static_cast<std::size_t>(batch),
                         iovec{const_cast<char*>(one_frame.data()), one_frame.size()});

  // Each round writes to every socket once; a full socket buffer would make
  // send() fail (the reader keeps up, and such sends are simply not counted).
  auto measure = [&](bool gather) {
    long frames = 0;
    const double started = cpu_seconds();
    for (int r = 0; r < rounds; ++r) {
      for (int s : servers) {
        if (gather) {
          msghdr message{};
          message.msg_iov = iov.data();
          message.msg_iovlen = iov.size();
          const auto n = sendmsg(s, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) frames += n / static_cast<long>(one_frame.size());
        } else {
          if (send(s, one_frame.data(), one_frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) ++frames;
        }
      }
    }
    const double cpu = cpu_seconds() - started;
    return std::pair{frames, frames > 0 ? cpu * 1e6 / static_cast<double>(frames) : 0.0};
  };
  // As many sends as Asio's io_uring back end submits with one call.
  constexpr unsigned uring_batch = 128;
  auto measure_uring = [&] {
    io_uring ring{};
    if (io_uring_queue_init(uring_batch, &ring, 0) != 0) return std::pair{0L, 0.0};
    long frames = 0;
    const double started = cpu_seconds();
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < servers.size();) {
        unsigned queued = 0;
        for (; queued < uring_batch && i < servers.size(); ++queued, ++i)
          io_uring_prep_send(io_uring_get_sqe(&ring), servers[i], one_frame.data(), one_frame.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
        io_uring_submit_and_wait(&ring, queued);
        io_uring_cqe* cqe = nullptr;
        unsigned head = 0, seen = 0;
        io_uring_for_each_cqe(&ring, head, cqe) {
          if (cqe->res > 0) ++frames;
          ++seen;
        }
        io_uring_cq_advance(&ring, seen);
      }
    }
    const double cpu = cpu_seconds() - started;
    io_uring_queue_exit(&ring);
    return std::pair{frames, frames > 0 ? cpu * 1e6 / static_cast<double>(frames) : 0.0};
  };
  const auto [sent, per_send] = measure(false);
  const auto [gathered, per_gathered] = measure(true);
  const auto [submitted, per_submitted] = measure_uring();

  [[maybe_unused]] auto w = write(done_pipe[1], "x", 1);
  waitpid(reader, nullptr, 0);
  std::printf(
      "{\"connections\":%d,\"frame_bytes\":%zu,\"send_us_per_frame\":%.3f,\"send_frames\":%ld,"
      "\"writev_batch\":%d,\"writev_us_per_frame\":%.3f,\"writev_frames\":%ld,"
      "\"uring_batch\":%u,\"uring_us_per_frame\":%.3f,\"uring_frames\":%ld}\n",
      connections, one_frame.size(), per_send, sent, batch, per_gathered, gathered, uring_batch,
      per_submitted, submitted);
  return 0;
}

// lossylink: a lossy Ethernet link between two network namespaces.
//
// It makes one TAP device in each namespace, gives each an IPv4 address and forwards every frame
// from one to the other, dropping, delaying, duplicating and reordering IP frames at random from a
// seed (ARP and other non-IP frames pass at once and untouched, so neighbours are always found).
// The kernels on both sides see an ordinary link: TCP and UDP cross it alike. It exists because
// this kernel has no netem queueing discipline.
//
//   lossylink --ns-a A --ns-b B [--addr-a 10.201.0.1/24] [--addr-b 10.201.0.2/24]
//             [--dev-a ll-a] [--dev-b ll-b] [--loss PCT] [--delay-ms MS] [--jitter-ms MS]
//             [--reorder PCT] [--duplicate PCT] [--seed N]
//
// Loss, delay, jitter, duplication and reordering apply to each direction on its own: --delay-ms
// 30 makes a round trip of 60 ms. A reordered frame is held back by an extra delay (the larger of
// --delay-ms and 10 ms) so that frames sent after it overtake it. The program prints "ready" on
// standard output once both devices are up, forwards until SIGINT or SIGTERM, then prints its
// counters on standard error and removes the devices.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Options {
  std::string ns[2];
  std::string addr[2] = {"10.201.0.1/24", "10.201.0.2/24"};
  std::string dev[2] = {"ll-a", "ll-b"};
  double loss = 0, reorder = 0, duplicate = 0;
  int delay_ms = 0, jitter_ms = 0;
  uint64_t seed = 1;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "lossylink: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "lossylink: %s\nusage: lossylink --ns-a NS --ns-b NS [--addr-a IP/LEN] "
               "[--addr-b IP/LEN] [--dev-a NAME] [--dev-b NAME] [--loss PCT] [--delay-ms MS] "
               "[--jitter-ms MS] [--reorder PCT] [--duplicate PCT] [--seed N]\n",
               why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) Usage(("missing value of " + k).c_str());
    std::string v = argv[++i];
    if (k == "--ns-a")
      o.ns[0] = v;
    else if (k == "--ns-b")
      o.ns[1] = v;
    else if (k == "--addr-a")
      o.addr[0] = v;
    else if (k == "--addr-b")
      o.addr[1] = v;
    else if (k == "--dev-a")
      o.dev[0] = v;
    else if (k == "--dev-b")
      o.dev[1] = v;
    else if (k == "--loss")
      o.loss = std::stod(v);
    else if (k == "--delay-ms")
      o.delay_ms = std::stoi(v);
    else if (k == "--jitter-ms")
      o.jitter_ms = std::stoi(v);
    else if (k == "--reorder")
      o.reorder = std::stod(v);
    else if (k == "--duplicate")
      o.duplicate = std::stod(v);
    else if (k == "--seed")
      o.seed = std::stoull(v);
    else
      Usage(("unknown option " + k).c_str());
  }
  if (o.ns[0].empty() || o.ns[1].empty()) Usage("both namespaces are needed");
  for (double p : {o.loss, o.reorder, o.duplicate}) {
    if (p < 0 || p > 100) Usage("percentages lie from 0 to 100");
  }
  if (o.delay_ms < 0 || o.jitter_ms < 0) Usage("delays are not negative");
  return o;
}

void SetAddr(int sock, const char* name, unsigned long req, in_addr a) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = a;
  std::memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
  if (ioctl(sock, req, &ifr) != 0) Die(std::string("address of ") + name);
}

// Makes the TAP device inside the namespace, with its address, and up.
int MakeTap(const std::string& ns, const std::string& dev, const std::string& cidr) {
  const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0 || target < 0) Die("namespace " + ns);
  if (setns(target, CLONE_NEWNET) != 0) Die("entering " + ns);
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) Die("/dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) Die("TUNSETIFF " + dev);
  const auto slash = cidr.find('/');
  const std::string ip = cidr.substr(0, slash);
  const int len = slash == std::string::npos ? 24 : std::stoi(cidr.substr(slash + 1));
  in_addr a{}, mask{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1 || len < 0 || len > 32) Usage("bad address");
  mask.s_addr = htonl(len == 0 ? 0 : ~uint32_t{0} << (32 - len));
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) Die("socket");
  SetAddr(sock, dev.c_str(), SIOCSIFADDR, a);
  SetAddr(sock, dev.c_str(), SIOCSIFNETMASK, mask);
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) Die("flags of " + dev);
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) Die("bringing up " + dev);
  close(sock);
  if (setns(home, CLONE_NEWNET) != 0) Die("leaving " + ns);
  close(home);
  close(target);
  return fd;
}

struct Frame {
  Clock::time_point due;
  uint64_t seq;
  std::vector<uint8_t> bytes;
  bool operator>(const Frame& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

struct Direction {
  std::priority_queue<Frame, std::vector<Frame>, std::greater<>> queue;
  uint64_t in = 0, dropped = 0, duplicated = 0, reordered = 0, out = 0, overflow = 0;
};

constexpr size_t kMaxQueued = 200000;

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  for (int i = 0; i < 2; ++i) fds[i] = MakeTap(o.ns[i], o.dev[i], o.addr[i]);
  std::printf("ready\n");
  std::fflush(stdout);

  std::mt19937_64 rng(o.seed);
  std::uniform_real_distribution<double> pct(0.0, 100.0);
  std::uniform_int_distribution<int> jitter(0, o.jitter_ms);
  const auto base = std::chrono::milliseconds(o.delay_ms);
  const auto hold = std::chrono::milliseconds(std::max(o.delay_ms, 10));
  Direction dirs[2];  // dirs[i]: frames read from fds[i], written to fds[1 - i]
  uint64_t seq = 0;
  std::vector<uint8_t> frame(65536);

  while (!g_stop) {
    int timeout = -1;
    const auto now = Clock::now();
    for (auto& d : dirs) {
      if (d.queue.empty()) continue;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(d.queue.top().due - now);
      const int ms = wait.count() < 0 ? 0 : static_cast<int>(wait.count()) + 1;
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    const int r = poll(p, 2, timeout);
    if (r < 0 && errno != EINTR) Die("poll");
    for (int i = 0; i < 2 && r > 0; ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      for (int burst = 0; burst < 256; ++burst) {
        const ssize_t n = read(fds[i], frame.data(), frame.size());
        if (n <= 0) break;
        Direction& d = dirs[i];
        ++d.in;
        const uint16_t type = n >= 14 ? static_cast<uint16_t>(frame[12] << 8 | frame[13]) : 0;
        const bool ip = type == 0x0800 || type == 0x86DD;
        auto due = Clock::now();
        int copies = 1;
        if (ip) {
          if (o.loss > 0 && pct(rng) < o.loss) {
            ++d.dropped;
            continue;
          }
          due += base + std::chrono::milliseconds(o.jitter_ms > 0 ? jitter(rng) : 0);
          if (o.reorder > 0 && pct(rng) < o.reorder) {
            due += hold;
            ++d.reordered;
          }
          if (o.duplicate > 0 && pct(rng) < o.duplicate) {
            copies = 2;
            ++d.duplicated;
          }
        }
        for (int c = 0; c < copies; ++c) {
          if (d.queue.size() >= kMaxQueued) {
            ++d.overflow;
            break;
          }
          d.queue.push(Frame{due, seq++, std::vector<uint8_t>(frame.begin(), frame.begin() + n)});
        }
      }
    }
    const auto t = Clock::now();
    for (int i = 0; i < 2; ++i) {
      Direction& d = dirs[i];
      while (!d.queue.empty() && d.queue.top().due <= t) {
        const auto& f = d.queue.top().bytes;
        // A full device queue loses the frame, as a full link would.
        if (write(fds[1 - i], f.data(), f.size()) > 0) ++d.out;
        d.queue.pop();
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    const Direction& d = dirs[i];
    std::fprintf(stderr,
                 "lossylink: %s->%s frames %llu forwarded %llu dropped %llu duplicated %llu "
                 "reordered %llu overflow %llu\n",
                 o.ns[i].c_str(), o.ns[1 - i].c_str(), (unsigned long long)d.in,
                 (unsigned long long)d.out, (unsigned long long)d.dropped,
                 (unsigned long long)d.duplicated, (unsigned long long)d.reordered,
                 (unsigned long long)d.overflow);
    close(fds[i]);
  }
  return 0;
}

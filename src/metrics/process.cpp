// The standard process_ figures, read from the kernel when the page is made.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "metrics/families.hpp"

namespace metrics {

namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<double> cpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<double> residentBytes() {
  const auto statm = readFile("/proc/self/statm");
  if (!statm) return std::nullopt;
  std::istringstream fields(*statm);
  unsigned long long size = 0, resident = 0;
  if (!(fields >> size >> resident)) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::optional<double> openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // The listing's own descriptor is not counted.
  const std::string own = std::to_string(dirfd(dir));
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || entry->d_name == own) continue;
    ++count;
  }
  closedir(dir);
  return count;
}

// Since the epoch: the boot time plus the process's start in clock ticks
// after boot. It never changes, so it is read once.
std::optional<double> startTime() {
  static const std::optional<double> start = []() -> std::optional<double> {
    const auto stat = readFile("/proc/self/stat");
    const auto system = readFile("/proc/stat");
    if (!stat || !system) return std::nullopt;
    // The command name may hold spaces and parentheses: fields are counted
    // after its closing one. starttime is field 22, the 20th after it.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    if (!fields) return std::nullopt;
    const std::size_t btime = system->find("\nbtime ");
    if (btime == std::string::npos) return std::nullopt;
    const double boot = std::strtod(system->c_str() + btime + 7, nullptr);
    const double ticks = std::strtod(field.c_str(), nullptr);
    return boot + ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }();
  return start;
}

void add(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
         prometheus::MetricType type, std::optional<double> value) {
  if (!value) return;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = *value;
  } else {
    m.gauge.value = *value;
  }
  out.push_back({std::move(name), std::move(help), type, {std::move(m)}});
}

}  // namespace

void appendProcessFamilies(std::vector<prometheus::MetricFamily>& out) {
  using prometheus::MetricType;
  add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      MetricType::Counter, cpuSeconds());
  add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, openFds());
  add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
      residentBytes());
  add(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      MetricType::Gauge, startTime());
}

}  // namespace metrics

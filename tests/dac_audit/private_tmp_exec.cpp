// Runs a program with a private /tmp, so that a test can see every file the
// program leaves there and nothing else's:
//   private_tmp_exec [--ro] DIR [CARRIED...] -- PROGRAM [ARGS...]
// mounts DIR over /tmp (read-only with --ro), mounts each CARRIED directory
// of the real /tmp (a bus socket's directory, a test double's directory)
// at its own path in the new one, then executes PROGRAM. Meant to run
// inside the private mount namespace the test harness makes for it.
//
// The carried directories are opened before /tmp is covered and mounted
// from those descriptors: a path would no longer reach them, and a mount
// from another namespace (the test's) is refused by the kernel.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "private_tmp_exec: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(127);
}

struct Carried {
  std::string path;
  int fd;
};

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  bool readOnly = false;
  if (i < argc && std::strcmp(argv[i], "--ro") == 0) {
    readOnly = true;
    ++i;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: private_tmp_exec [--ro] DIR [CARRIED...] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const std::string dir = argv[i++];
  std::vector<Carried> carried;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    std::string path = argv[i];
    if (path.rfind("/tmp/", 0) != 0) {
      errno = EINVAL;
      die("carried directory " + path + " is not under /tmp");
    }
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die("open " + path);
    carried.push_back({std::move(path), fd});
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "private_tmp_exec: no program given\n");
    return 2;
  }
  char** program = argv + i + 1;
  // Opened now: the program itself may live under the /tmp about to be covered.
  int programFd = ::open(program[0], O_PATH | O_CLOEXEC);
  if (programFd < 0) die("open " + std::string(program[0]));

  if (::mount(dir.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) die("mount " + dir + " over /tmp");
  for (const auto& c : carried) {
    if (::mkdir(c.path.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + c.path);
    std::string source = "/proc/self/fd/" + std::to_string(c.fd);
    if (::mount(source.c_str(), c.path.c_str(), nullptr, MS_BIND, nullptr) != 0) die("mount over " + c.path);
    ::close(c.fd);
  }
  if (readOnly && ::mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    die("remount /tmp read-only");
  ::execveat(programFd, "", program, environ, AT_EMPTY_PATH);
  die("exec " + std::string(program[0]));
}

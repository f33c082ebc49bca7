// Stands in for the system's crash reporter. Records, in the folder named by
// CRASH_REPORTER_RECORD_DIR: its arguments (argv, NUL-terminated), the
// descriptors it inherited (fds, one per line), the configuration file's
// content (config) and permission bits (config_mode, octal). Writes "done"
// last, so a test can wait for it. Leaves the configuration file in place.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path + ".part", std::ios::binary);
  out << content;
  out.close();
  std::rename((path + ".part").c_str(), path.c_str());
}

std::string openDescriptors() {
  std::vector<int> fds;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), &::closedir);
  if (!dir) return "unreadable\n";
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir.get())) fds.push_back(fd);
  }
  std::string text;
  for (const int fd : fds) text += std::to_string(fd) + "\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const char* recordDir = std::getenv("CRASH_REPORTER_RECORD_DIR");
  if (recordDir == nullptr) return 3;
  const std::string dir = recordDir;
  const std::string fds = openDescriptors();

  std::string args;
  std::string configPath;
  for (int i = 0; i < argc; ++i) {
    args += argv[i];
    args += '\0';
    if (std::string(argv[i]) == "--config" && i + 1 < argc) configPath = argv[i + 1];
  }
  writeFile(dir + "/argv", args);
  writeFile(dir + "/fds", fds);
  if (!configPath.empty()) {
    std::ifstream in(configPath, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    writeFile(dir + "/config", content.str());
    struct stat st {};
    if (::stat(configPath.c_str(), &st) == 0) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
      writeFile(dir + "/config_mode", mode);
    }
  }
  writeFile(dir + "/done", "");
  return 0;
}

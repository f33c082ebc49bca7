#pragma once
// Users the daemon and the test bus should know, without touching the real
// user database: copies of /etc/passwd and /etc/group with the test users
// appended, bind-mounted over the real files in the daemon's and the bus's
// private mount namespaces. (The bus refuses connections from uids it
// cannot look up.) Used by the thread that made it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "method_call.h"
#include "process_spawn.h"
#include "temp_dir.h"

namespace zat::test {

struct TestUser {
  const char* name;
  uid_t uid;
  gid_t gid;  // primary group
  Who who() const { return {uid, gid}; }
};

// An ordinary user with its own group of the same id.
inline constexpr TestUser kZatUser1{"zatuser1", 4201, 4201};
// A user for whom no group has its uid as id; primary group "users" (100).
inline constexpr TestUser kZatUser2{"zatuser2", 4202, 100};
// The user a test maps to the audit administrator's SE user; own group 4203.
inline constexpr TestUser kZatAdm{"zatadm", 4203, 4203};
// A user the bus knows but the daemon does not: it is only in the files the
// test bus sees, so its calls arrive but its uid has no entry for the daemon.
inline constexpr TestUser kZatGhost{"zatghost", 4299, 4299};

class TestUsers {
 public:
  // Writes the two files; fails when a test id is already taken on this
  // machine, since the answers would then not be the test's.
  static std::expected<TestUsers, std::string> create();

  const std::filesystem::path& passwdPath() const { return passwd_; }
  const std::filesystem::path& groupPath() const { return group_; }
  // Mounts of the two files over /etc/passwd and /etc/group: for the
  // daemon, without zatghost; for the bus, with it.
  std::vector<BindMount> bindMounts() const;
  std::vector<BindMount> busBindMounts() const;

 private:
  TestUsers() = default;
  TempDir dir_{"zat-users"};
  std::filesystem::path passwd_;
  std::filesystem::path group_;
  std::filesystem::path busPasswd_;
  std::filesystem::path busGroup_;
};

}  // namespace zat::test

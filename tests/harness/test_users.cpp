/*
 * Builds copies of /etc/passwd and /etc/group with the test users appended, refusing when any test
 * name or id is already in use on the host. create() writes two pairs of files into its own
 * temporary directory: the daemon's pair without zatghost and the bus's pair with it. The two
 * mount methods map each pair over /etc/passwd and /etc/group. The object owns the directory, so
 * the files last as long as it does.
 */
#include "test_users.h"

#include <sstream>

namespace zat::test {
namespace {

// zatghost is left out here on purpose; it is appended only to the bus's copies below.
constexpr TestUser kUsers[] = {kZatUser1, kZatUser2, kZatAdm};

// True when some line of a colon-separated database has `id` in field 2
// (0-based) or `name` in field 0.
bool taken(const std::string& db, const std::string& name, unsigned id) {
  // Lines with fewer than three fields are skipped. getline drops a trailing empty field, so
  // "zatuser1:x:4201:" still has three fields. With id 4201, "zatuser1:x:4201:4201:..." matches on
  // f[2].
  std::istringstream in(db);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string part;
    while (std::getline(fields, part, ':')) f.push_back(part);
    if (f.size() > 2 && (f[0] == name || f[2] == std::to_string(id))) return true;
  }
  return false;
}

std::string withNewline(std::string s) {
  // Ensures an appended entry starts on its own line; an empty text stays empty so the unreadable
  // check below still sees it.
  if (!s.empty() && s.back() != '\n') s.push_back('\n');
  return s;
}

}  // namespace

std::expected<TestUsers, std::string> TestUsers::create() {
  TestUsers u;
  std::string passwd = withNewline(readText("/etc/passwd"));
  std::string group = withNewline(readText("/etc/group"));
  // readText returns "" on any read error.
  if (passwd.empty() || group.empty()) return std::unexpected("cannot read /etc/passwd or /etc/group");
  for (const auto& user : kUsers) {
    // Checks against the growing copy, so a second entry with the same name or uid in kUsers is
    // refused too.
    if (taken(passwd, user.name, user.uid))
      return std::unexpected(std::string("user ") + user.name + " or uid " +
                             std::to_string(user.uid) + " already exists on this machine");
    passwd += std::string(user.name) + ":x:" + std::to_string(user.uid) + ":" +
              std::to_string(user.gid) + ":zat test user:/nonexistent:/usr/sbin/nologin\n";
    // zatuser2 deliberately has no group whose id is its uid.
    if (user.gid == user.uid) {
      // Checked only for users that get a group of their own.
      if (taken(group, user.name, user.gid))
        return std::unexpected("group id " + std::to_string(user.gid) + " already exists on this machine");
      group += std::string(user.name) + ":x:" + std::to_string(user.gid) + ":\n";
    }
  }
  // After the loop: no group may already use zatuser2's uid, and zatghost's name and ids must be
  // free.
  if (taken(group, "", kZatUser2.uid) || taken(group, kZatGhost.name, kZatGhost.gid) ||
      taken(passwd, kZatGhost.name, kZatGhost.uid))
    return std::unexpected("ids 4202 or 4299 are in use on this machine");
  u.passwd_ = u.dir_ / "passwd";
  u.group_ = u.dir_ / "group";
  u.busPasswd_ = u.dir_ / "bus-passwd";
  u.busGroup_ = u.dir_ / "bus-group";
  // Short helper to format ids as decimal text.
  auto id = [](unsigned n) { return std::to_string(n); };
  std::string ghostPasswd = std::string(kZatGhost.name) + ":x:" + id(kZatGhost.uid) + ":" +
                            id(kZatGhost.gid) + ":zat test user:/nonexistent:/usr/sbin/nologin\n";
  std::string ghostGroup = std::string(kZatGhost.name) + ":x:" + id(kZatGhost.gid) + ":\n";
  // The bus's files are the daemon's text plus the zatghost lines, so both views agree on every
  // other user.
  if (!writeText(u.passwd_, passwd) || !writeText(u.group_, group) ||
      !writeText(u.busPasswd_, passwd + ghostPasswd) || !writeText(u.busGroup_, group + ghostGroup))
    return std::unexpected("cannot write the test user database");
  return u;
}

std::vector<BindMount> TestUsers::bindMounts() const {
  return {{passwd_, "/etc/passwd"}, {group_, "/etc/group"}};
}

std::vector<BindMount> TestUsers::busBindMounts() const {
  return {{busPasswd_, "/etc/passwd"}, {busGroup_, "/etc/group"}};
}

}  // namespace zat::test

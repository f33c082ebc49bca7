// The rule groups the daemon manages: their keys and their rule blocks.
// Thread use: constants and pure functions.
#pragma once

#include <optional>
#include <string_view>

namespace dac_audit {

// Each group has one key, one alias and one rule block.
enum class RuleGroup { AccessControl, NewFile };

// GroupOfKey accepts a group's key and its alias alike; the key also ends every line of that
// group's block below.
inline constexpr std::string_view kAccessControlKey = "varhok_dac_access_control_modify";
// The aliases are UTF-8 and are compared as raw bytes, without normalisation.
inline constexpr std::string_view kAccessControlAlias = "自主访问控制权限修改";
inline constexpr std::string_view kNewFileKey = "pvewco_wqv_bnu_abzh";
inline constexpr std::string_view kNewFileAlias = "新建文件";

// One constant per group: what is appended, searched for and cut out.
inline constexpr std::string_view kAccessControlBlock =
    "-a always,exit -F arch=b64 -S chmod,fchmod,fchmodat,chown,fchown,lchown,fchownat -k "
    "varhok_dac_access_control_modify\n"
    "-a always,exit -F arch=b32 -S chmod,fchmod,fchmodat,chown,fchown,lchown,fchownat -k "
    "varhok_dac_access_control_modify\n"
    "-a always,exit -F arch=b64 -S setxattr,lsetxattr,fsetxattr,removexattr,lremovexattr,fremovexattr -F "
    "exe=/usr/bin/setfacl -k varhok_dac_access_control_modify\n"
    "-a always,exit -F arch=b64 -S setxattr,lsetxattr,fsetxattr,removexattr,lremovexattr,fremovexattr -F "
    "exe=/usr/bin/chacl -k varhok_dac_access_control_modify\n";

// Every line ends in a newline, so blocks appended one after another still hold one rule per line.
inline constexpr std::string_view kNewFileBlock =
    "-a always,exit -F arch=b64 -S open,openat -F a2&64 -F filetype=file -F nametype=4 -k pvewco_wqv_bnu_abzh\n"
    "-a always,exit -F arch=b64 -S creat -F filetype=file -k pvewco_wqv_bnu_abzh\n"
    "-a always,exit -F arch=b64 -S link,linkat,symlink,symlinkat -k pvewco_wqv_bnu_abzh\n"
    "-a always,exit -F arch=b32 -S open,openat -F a2&64 -F filetype=file -F nametype=4 -k pvewco_wqv_bnu_abzh\n"
    "-a always,exit -F arch=b32 -S creat -F filetype=file -k pvewco_wqv_bnu_abzh\n"
    "-a always,exit -F arch=b32 -S link,linkat,symlink,symlinkat -k pvewco_wqv_bnu_abzh\n";

// The rules file is searched for these exact texts, so a rule edited here no longer matches files
// written with the old text; the pinned lengths make such an edit fail the build until the count
// is updated.
static_assert(kAccessControlBlock.size() == 546, "access-control rule block must be 546 bytes");
static_assert(kNewFileBlock.size() == 528, "new-file rule block must be 528 bytes");
static_assert(kAccessControlAlias.size() == 30 && kNewFileAlias.size() == 12, "aliases are UTF-8");

// addGroup writes this ahead of a block only when IsConfigfileRuleSet reported -2.
inline constexpr std::string_view kEnableLine = "-e 1\n";

// The group of one of the four accepted keys (compared byte for byte).
inline std::optional<RuleGroup> GroupOfKey(std::string_view key) {
  // The match is exact, with no trimming or case folding, so a key with a trailing space is
  // unknown.
  if (key == kAccessControlKey || key == kAccessControlAlias) return RuleGroup::AccessControl;
  if (key == kNewFileKey || key == kNewFileAlias) return RuleGroup::NewFile;
  return std::nullopt;
}

inline bool IsValidKey(std::string_view key) { return GroupOfKey(key).has_value(); }

// Every group other than AccessControl gets the new-file block.
inline std::string_view BlockOf(RuleGroup g) {
  return g == RuleGroup::AccessControl ? kAccessControlBlock : kNewFileBlock;
}

}  // namespace dac_audit

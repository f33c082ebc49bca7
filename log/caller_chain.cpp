#include "log/caller_chain.h"

#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <malloc.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "utils/file.h"

#ifndef ZAT_LOG_SOURCE_DIR
#error "ZAT_LOG_SOURCE_DIR must name the logger's source folder"
#endif

namespace logging {
namespace {

// Every logging operation that callers use is defined in this header, so its
// frames mark where the logger ends and the caller begins.
const std::string& entryHeader() {
  static const std::string path = utils::CleanPath(ZAT_LOG_SOURCE_DIR "/logger.h");
  return path;
}

bool inLoggerSources(const std::string& file) {
  static const std::string folder = utils::CleanPath(ZAT_LOG_SOURCE_DIR) + "/";
  return file.starts_with(folder);
}

struct FreeScopes {
  void operator()(Dwarf_Die* scopes) const { std::free(scopes); }  // NOLINT: allocated by libdw with malloc
};

// The debug-information library, loaded only while a chain is resolved: a
// daemon that logs no error never maps it (nor the compression libraries it
// needs), and one that has logged errors does not keep its code resident.
class DwLibrary {
 public:
  // Null when the library or one of its functions cannot be found; chains
  // then have no positions.
  static std::unique_ptr<DwLibrary> Open() {
    void* handle = ::dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto lib = std::unique_ptr<DwLibrary>(new DwLibrary(handle));
    return lib->bindAll() ? std::move(lib) : nullptr;
  }
  ~DwLibrary() { ::dlclose(handle_); }
  DwLibrary(const DwLibrary&) = delete;
  DwLibrary& operator=(const DwLibrary&) = delete;

  decltype(&::dwfl_begin) begin = nullptr;
  decltype(&::dwfl_end) end = nullptr;
  decltype(&::dwfl_report_begin) reportBegin = nullptr;
  decltype(&::dwfl_linux_proc_report) procReport = nullptr;
  decltype(&::dwfl_report_end) reportEnd = nullptr;
  decltype(&::dwfl_linux_proc_find_elf) procFindElf = nullptr;
  decltype(&::dwfl_addrmodule) addrModule = nullptr;
  decltype(&::dwfl_module_addrdie) moduleAddrDie = nullptr;
  decltype(&::dwfl_module_getsrc) moduleGetSrc = nullptr;
  decltype(&::dwfl_lineinfo) lineInfo = nullptr;
  decltype(&::dwarf_getscopes) getScopes = nullptr;
  decltype(&::dwarf_getscopes_die) getScopesDie = nullptr;
  decltype(&::dwarf_getsrcfiles) getSrcFiles = nullptr;
  decltype(&::dwarf_filesrc) fileSrc = nullptr;
  decltype(&::dwarf_tag) tag = nullptr;
  decltype(&::dwarf_attr) attr = nullptr;
  decltype(&::dwarf_formudata) formUData = nullptr;

 private:
  explicit DwLibrary(void* handle) : handle_(handle) {}

  template <typename Fn>
  bool bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(::dlsym(handle_, name));  // NOLINT: dlsym's contract
    return fn != nullptr;
  }

  bool bindAll() {
    return bind(begin, "dwfl_begin") && bind(end, "dwfl_end") && bind(reportBegin, "dwfl_report_begin") &&
           bind(procReport, "dwfl_linux_proc_report") && bind(reportEnd, "dwfl_report_end") &&
           bind(procFindElf, "dwfl_linux_proc_find_elf") && bind(addrModule, "dwfl_addrmodule") &&
           bind(moduleAddrDie, "dwfl_module_addrdie") && bind(moduleGetSrc, "dwfl_module_getsrc") &&
           bind(lineInfo, "dwfl_lineinfo") && bind(getScopes, "dwarf_getscopes") &&
           bind(getScopesDie, "dwarf_getscopes_die") && bind(getSrcFiles, "dwarf_getsrcfiles") &&
           bind(fileSrc, "dwarf_filesrc") && bind(tag, "dwarf_tag") && bind(attr, "dwarf_attr") &&
           bind(formUData, "dwarf_formudata");
  }

  void* handle_;
};

// The process's modules and their debug information, loaded on first use.
class DebugInfo {
 public:
  // Appends the positions of one code address: the line itself, then the call
  // site of each enclosing inlined function, innermost first.
  void Resolve(Dwarf_Addr pc, std::vector<FramePosition>& out) {
    // Walking a unit's DIE tree costs milliseconds, and errors come from a
    // handful of call sites: remember what each address resolved to.
    auto cached = cache_.find(pc);
    if (cached == cache_.end()) {
      std::vector<FramePosition> positions;
      lookUp(pc, positions);
      // Without the modules (the library or the process's map could not be
      // read) nothing was learned about pc; a later chain tries again.
      if (!dwfl_) {
        out.insert(out.end(), positions.begin(), positions.end());
        return;
      }
      if (cache_.size() >= kCacheLimit) cache_.clear();
      cached = cache_.emplace(pc, std::move(positions)).first;
    }
    out.insert(out.end(), cached->second.begin(), cached->second.end());
  }

  // Lets go of the modules and their debug information once a chain is
  // resolved: the mapped files and parsed tables come to megabytes, several
  // times the daemon's own size, and are needed again only for an address
  // the cache has not seen.
  void Release() {
    reportFailed_ = false;
    reportedAgain_ = false;
    if (!lib_) return;
    dwfl_.reset();
    lib_.reset();
    ::malloc_trim(0);  // the tables were many small blocks; give their pages back
  }

 private:
  static constexpr std::size_t kCacheLimit = 4096;

  void lookUp(Dwarf_Addr pc, std::vector<FramePosition>& out) {
    Dwfl_Module* module = moduleOf(pc);
    if (module == nullptr) {
      out.emplace_back();
      return;
    }
    // Code outside every function's debug information (start-up code) gets
    // no position: the line table would only offer a neighbour's line.
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = lib_->moduleAddrDie(module, pc, &bias);
    Dwarf_Die* rawScopes = nullptr;
    int count = unit != nullptr ? lib_->getScopes(unit, pc - bias, &rawScopes) : 0;
    std::unique_ptr<Dwarf_Die, FreeScopes> scopes(rawScopes);
    FramePosition inner;
    if (Dwfl_Line* line = count > 0 ? lib_->moduleGetSrc(module, pc) : nullptr) {
      int lineNumber = 0;
      if (const char* file = lib_->lineInfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr);
          file != nullptr && lineNumber > 0) {
        inner = {utils::CleanPath(file), lineNumber};
      }
    }
    out.push_back(std::move(inner));
    if (count <= 0) return;

    // The scopes at pc end with the innermost inlined function's abstract
    // definition; its concrete nesting, call site by call site, comes from
    // the scopes that contain that innermost DIE.
    Dwarf_Die innermost = scopes.get()[0];
    rawScopes = nullptr;
    count = lib_->getScopesDie(&innermost, &rawScopes);
    scopes.reset(rawScopes);
    if (count <= 0) return;
    Dwarf_Files* files = nullptr;
    std::size_t fileCount = 0;
    if (lib_->getSrcFiles(unit, &files, &fileCount) != 0) files = nullptr;
    for (int i = 0; i < count; ++i) {
      Dwarf_Die* scope = &scopes.get()[i];
      if (lib_->tag(scope) != DW_TAG_inlined_subroutine) continue;
      FramePosition call;
      Dwarf_Attribute attribute;
      Dwarf_Word fileIndex = 0;
      Dwarf_Word lineNumber = 0;
      if (files != nullptr && lib_->formUData(lib_->attr(scope, DW_AT_call_file, &attribute), &fileIndex) == 0 &&
          lib_->formUData(lib_->attr(scope, DW_AT_call_line, &attribute), &lineNumber) == 0 && lineNumber > 0) {
        if (const char* file = lib_->fileSrc(files, fileIndex, nullptr, nullptr)) {
          call = {utils::CleanPath(file), static_cast<int>(lineNumber)};
        }
      }
      out.push_back(std::move(call));
    }
  }

  Dwfl_Module* moduleOf(Dwarf_Addr pc) {
    if (reportFailed_) return nullptr;  // tried once for this chain
    if (!dwfl_) report();
    Dwfl_Module* module = dwfl_ ? lib_->addrModule(dwfl_.get(), pc) : nullptr;
    if (module == nullptr && !reportedAgain_) {
      // A library loaded after the first report: look at the process once more.
      reportedAgain_ = true;
      report();
      module = dwfl_ ? lib_->addrModule(dwfl_.get(), pc) : nullptr;
    }
    return module;
  }

  void report() {
    dwfl_.reset();
    if (!lib_) lib_ = DwLibrary::Open();
    if (lib_) {
      callbacks_.find_elf = lib_->procFindElf;
      dwfl_ = std::unique_ptr<Dwfl, DwflEnd>(lib_->begin(&callbacks_), DwflEnd{lib_.get()});
    }
    if (dwfl_) {
      lib_->reportBegin(dwfl_.get());
      const int failed = lib_->procReport(dwfl_.get(), ::getpid());
      lib_->reportEnd(dwfl_.get(), nullptr, nullptr);
      if (failed != 0) dwfl_.reset();
    }
    reportFailed_ = !dwfl_;
  }

  // Only debug information inside the loaded files themselves: separate
  // debug-info packages (the C library's) made the first error take a
  // quarter of a second to decompress, for frames outside our own code.
  static int noSeparateDebugInfo(Dwfl_Module* /*module*/, void** /*userdata*/, const char* /*name*/,
                                 Dwarf_Addr /*base*/, const char* /*file*/, const char* /*debuglink*/,
                                 GElf_Word /*crc*/, char** /*path*/) {
    return -1;
  }

  char* debuginfoPath_ = nullptr;
  Dwfl_Callbacks callbacks_{
      .find_elf = nullptr,  // the library's, set once it is loaded
      .find_debuginfo = noSeparateDebugInfo,
      .section_address = nullptr,
      .debuginfo_path = &debuginfoPath_,
  };
  struct DwflEnd {
    const DwLibrary* lib;
    void operator()(Dwfl* dwfl) const { lib->end(dwfl); }
  };
  std::unique_ptr<DwLibrary> lib_;
  std::unique_ptr<Dwfl, DwflEnd> dwfl_{nullptr, DwflEnd{nullptr}};
  bool reportedAgain_ = false;
  bool reportFailed_ = false;
  std::unordered_map<Dwarf_Addr, std::vector<FramePosition>> cache_;
};

struct Unwound {
  std::vector<Dwarf_Addr> addresses;
};

_Unwind_Reason_Code collect(_Unwind_Context* context, void* data) {
  auto& unwound = *static_cast<Unwound*>(data);
  int beforeInstruction = 0;
  Dwarf_Addr pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  // A return address points after the call; its position is the call's.
  if (beforeInstruction == 0) pc -= 1;
  unwound.addresses.push_back(pc);
  return unwound.addresses.size() < 4096 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Index of the caller's frame: past the unwinder and the logger's internals,
// past the run of frames in the logger's entry header.
std::size_t callerIndex(std::span<const FramePosition> frames) {
  std::size_t i = 0;
  while (i < frames.size() && frames[i].file != entryHeader()) ++i;
  if (i < frames.size()) {
    while (i < frames.size() && frames[i].file == entryHeader()) ++i;
    return i;
  }
  // No entry frame (a tail call took it): the first frame after the logger's sources.
  i = 0;
  while (i < frames.size() && !inLoggerSources(frames[i].file)) ++i;
  while (i < frames.size() && inLoggerSources(frames[i].file)) ++i;
  return i < frames.size() ? i : 0;
}

}  // namespace

std::vector<FramePosition> CallerFrames() {
  Unwound unwound;
  _Unwind_Backtrace(&collect, &unwound);
  std::vector<FramePosition> frames;
  frames.reserve(unwound.addresses.size() * 2);
  {
    static std::mutex lock;
    static DebugInfo debugInfo;
    const std::lock_guard guard(lock);
    for (const Dwarf_Addr pc : unwound.addresses) debugInfo.Resolve(pc, frames);
    debugInfo.Release();
  }
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(callerIndex(frames)));
  return frames;
}

void AppendCallerChain(std::string& message, std::span<const FramePosition> frames) {
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const FramePosition& frame = frames[i];
    if (frame.file.empty()) continue;
    if (frame == frames[i - 1]) break;
    message += "\n  ->  ";
    message += utils::BaseName(frame.file);
    message += ':';
    message += std::to_string(frame.line);
  }
}

}  // namespace logging

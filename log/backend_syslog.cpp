/*
 * Sends log records to a local syslog socket. Connect tries a datagram socket and falls back to a
 * stream socket. Send builds "<pri>time identity[pid]: message", and sendOnce writes it. If a send
 * fails on an open connection, Send reconnects once and retries. backendSyslog runs Send and Close
 * under writeLock_, and newBackendSyslog reports a failed connect through the fallback writer and
 * returns null.
 */
#include "log/backend_syslog.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/errno_text.h"

namespace logging {
namespace {

constexpr int kFacilityDaemon = 3;

std::expected<utils::UniqueFd, int> connectUnix(const std::string& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly the size of sun_path is
  // refused.
  if (path.size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  utils::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

// "Dec  6 09:05:01": the classic syslog time stamp, local time.
std::string recordTime(std::time_t now) {
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  // %2d pads the day with a space, as in "Dec  6".
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", months[static_cast<std::size_t>(local.tm_mon) % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return stamp;
}

}  // namespace

// Fatal and panic both map to severity 0; -1 marks levels the backend refuses.
int SyslogSeverity(Priority level) noexcept {
  switch (level) {
    case LevelFatal:
    case LevelPanic:
      return 0;
    case LevelError:
      return 3;
    case LevelWarning:
      return 4;
    case LevelInfo:
      return 6;
    case LevelDebug:
      return 7;
    default:
      return -1;
  }
}

std::expected<syslogWriter, std::string> syslogWriter::Connect(std::string path, std::string identity) {
  auto fd = connectUnix(path, SOCK_DGRAM);
  bool stream = false;
  // EPROTOTYPE means the socket exists with another type; if the stream attempt also fails, its
  // error is the one reported.
  if (!fd && fd.error() == EPROTOTYPE) {
    fd = connectUnix(path, SOCK_STREAM);
    stream = true;
  }
  if (!fd) return std::unexpected(ErrnoText("connect", path, fd.error()));
  return syslogWriter(std::move(path), std::move(identity), std::move(*fd), stream);
}

BackendResult syslogWriter::sendOnce(std::string_view record) {
  if (!fd_) return std::unexpected("connection closed");
  for (;;) {
    const ssize_t n = ::send(fd_.get(), record.data(), record.size(), MSG_NOSIGNAL);
    if (n >= 0 && static_cast<std::size_t>(n) == record.size()) return {};
    // Stream sockets may take part of a record, so the rest is sent in the next loop; a short
    // datagram send is reported as EMSGSIZE.
    if (n >= 0 && stream_) {
      record.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected(ErrnoText("send", path_, n < 0 ? errno : EMSGSIZE));
  }
}

BackendResult syslogWriter::Send(int severity, std::string_view message) {
  // Priority is facility * 8 + severity: for info, 3 * 8 + 6 = 30, which gives "<30>".
  std::string record = "<" + std::to_string(kFacilityDaemon * 8 + severity) + ">";
  record += recordTime(std::time(nullptr));
  record += ' ';
  record += identity_;
  record += '[';
  record += std::to_string(::getpid());
  record += "]: ";
  record += message;
  // Stream sockets need a record terminator.
  if (stream_) record += '\0';
  auto sent = sendOnce(record);
  // After Close the descriptor is empty, so the error is returned and no reconnect is tried.
  if (sent || !fd_) return sent;
  // The log daemon may have restarted: one fresh connection, then give up.
  auto fresh = Connect(path_, identity_);
  // When reconnecting fails, the first send error is returned, not the connect error.
  if (!fresh) return sent;
  *this = std::move(*fresh);
  return sendOnce(record);
}

void syslogWriter::Close() { fd_.reset(); }

BackendResult backendSyslog::close() {
  const std::lock_guard guard(writeLock_);
  writer_.Close();
  return {};
}

BackendResult backendSyslog::log(Priority level, std::string_view message) {
  const int severity = SyslogSeverity(level);
  if (severity < 0) return std::unexpected("unknown log level");
  // One lock covers the send and any reconnect, so concurrent loggers never use or replace the
  // writer at the same time.
  const std::lock_guard guard(writeLock_);
  return writer_.Send(severity, message);
}

std::unique_ptr<Backend> newBackendSyslog(std::string name, const FallbackWriter& fallback, std::string socketPath) {
  // name is copied here because it is moved into the backend afterwards.
  auto writer = syslogWriter::Connect(std::move(socketPath), name);
  if (!writer) {
    fallback.Write("<info> syslog is not available: " + writer.error());
    return nullptr;
  }
  return std::make_unique<backendSyslog>(std::move(name), std::move(*writer));
}

}  // namespace logging

// The bus connection and the one thread that owns it.
//
// sd-bus objects are not thread-safe, so a single bus thread creates the
// connection, runs the sd-event loop and is the only thread that touches
// sd-bus. Other threads reach the bus through this facade: Post() hands a
// task to the bus thread; CallMethod() and EmitSignal() post the work and
// wait for its completion, so the bus thread itself never blocks.
//
// Thread use: every public member may be called from any thread, except that
// the blocking ones (CallMethod, EmitSignal from a worker) must not be called
// on the bus thread; they fail there instead of deadlocking.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbusutil/errors.h"
#include "dbusutil/sd_holders.h"
#include "dbusutil/value.h"
#include "utils/unique_fd.h"

namespace dbusutil {

class Connection {
 public:
  using Task = std::move_only_function<void(sd_bus* bus)>;
  using MethodCallHandler = std::function<int(sd_bus_message* m)>;

  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured by the
  // client library) and starts the bus thread.
  static Result<std::shared_ptr<Connection>> OpenSystem();
  // Connects to a bus at an explicit address (tests, benchmarks).
  static Result<std::shared_ptr<Connection>> OpenAddress(const std::string& address);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs task on the bus thread. When the loop has ended the task runs at
  // once on the calling thread with a null bus, so waiters always wake.
  void Post(Task task);
  bool OnBusThread() const { return std::this_thread::get_id() == busThreadId_; }
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }
  const std::string& UniqueName() const { return uniqueName_; }

  // Synchronous method call; the reply body, or the error reply / failure.
  Result<std::vector<Value>> CallMethod(const std::string& destination, const std::string& path,
                                        const std::string& interface, const std::string& member,
                                        std::vector<Value> args);
  // Sends a broadcast signal; waits for it to be queued on the connection.
  Result<> EmitSignal(const std::string& path, const std::string& interface, const std::string& member,
                      std::vector<Value> args);

  // Every incoming method call (any path; the peer interface excepted, which
  // the client library answers itself) goes to this handler on the bus thread.
  void SetMethodCallHandler(MethodCallHandler handler);
  // Runs on the bus thread once the connection is lost.
  void SetDisconnectHandler(std::function<void()> handler);

 private:
  Connection() = default;
  static Result<std::shared_ptr<Connection>> open(std::function<int(sd_bus**)> opener);
  void run(std::function<int(sd_bus**)> opener, std::promise<Result<>>* started);
  void drain();
  static int onWake(sd_event_source* s, int fd, uint32_t revents, void* userdata);
  static int onMethodCall(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);
  static int onDisconnected(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);

  BusPtr bus_;
  EventPtr event_;
  EventSourcePtr wakeSource_;
  SlotPtr fallbackSlot_;
  SlotPtr disconnectSlot_;
  utils::UniqueFd wakeFd_;
  std::thread thread_;
  std::thread::id busThreadId_;
  std::string uniqueName_;
  std::atomic<bool> open_{false};

  std::mutex queueMu_;
  std::deque<Task> queue_;
  bool loopEnded_ = false;

  MethodCallHandler methodHandler_;       // bus thread only after installation
  std::function<void()> disconnectHandler_;  // bus thread only after installation
};

}  // namespace dbusutil

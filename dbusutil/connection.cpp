/*
 * Opens an sd-bus connection on a thread of its own that owns the bus and runs its sd-event loop,
 * while other threads hand work in through a mutex-guarded queue and an eventfd that wakes that
 * loop. open() starts the thread and blocks until run() reports, through a promise, whether setup
 * succeeded. When the loop ends, drain() runs leftover tasks with a null bus, and loopEnded_ makes
 * later Post calls run tasks at once with a null bus, so callers blocked in CallMethod, EmitSignal
 * or the handler setters are woken. Each outgoing call has a heap waiter that the destroy callback
 * of its bus slot frees.
 */
#include "dbusutil/connection.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "dbusutil/message_codec.h"

namespace dbusutil {

namespace {

// sd-bus reports failures as negative errno values, while strerror needs a positive one, so both
// signs are accepted; for example, -ENOENT and ENOENT give the same text.
Error errnoError(int r) { return Error::Text(std::strerror(r < 0 ? -r : r)); }

// Waiter for one outgoing call: fulfilled by the reply callback, or by the
// slot's destroy callback when the connection goes away first.
struct PendingCall {
  std::promise<Result<std::vector<Value>>> promise;
  // Both the reply callback and the slot's destroy callback reach finish for one call, and a
  // promise cannot be set twice, so the second call is ignored.
  bool done = false;

  void finish(Result<std::vector<Value>> r) {
    if (done) return;
    done = true;
    promise.set_value(std::move(r));
  }
};

// Error replies keep their D-Bus name and message, with empty strings when these are absent. Other
// replies are decoded by ReadBody. The waiter is not deleted here; the slot's destroy callback
// deletes it once sd-bus frees the slot.
int onCallReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pc = static_cast<PendingCall*>(userdata);
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    pc->finish(std::unexpected(Error{e && e->name ? e->name : "", e && e->message ? e->message : ""}));
    return 0;
  }
  auto body = ReadBody(m);
  if (!body) {
    pc->finish(std::unexpected(errnoError(body.error())));
  } else {
    pc->finish(std::move(*body));
  }
  return 0;
}

// Runs when sd-bus frees the call's slot, and directly from CallMethod when the loop has already
// ended. If a reply was delivered first, finish does nothing, so only a caller that is still
// waiting gets the Disconnected error. This function always deletes the waiter.
void onCallSlotDestroyed(void* userdata) {
  auto* pc = static_cast<PendingCall*>(userdata);
  pc->finish(std::unexpected(Error{"org.freedesktop.DBus.Error.Disconnected", "connection closed"}));
  delete pc;
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::OpenSystem() {
  return open([](sd_bus** b) { return sd_bus_open_system(b); });
}

Result<std::shared_ptr<Connection>> Connection::OpenAddress(const std::string& address) {
  return open([address](sd_bus** b) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) return r;
    // The holder frees the half-built bus on every early return; it is released to the caller only
    // after sd_bus_start succeeds.
    BusPtr holder(bus);
    if ((r = sd_bus_set_address(bus, address.c_str())) < 0) return r;
    if ((r = sd_bus_set_bus_client(bus, 1)) < 0) return r;
    if ((r = sd_bus_start(bus)) < 0) return r;
    *b = holder.release();
    return 0;
  });
}

Result<std::shared_ptr<Connection>> Connection::open(std::function<int(sd_bus**)> opener) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Connection> c(new Connection());
  std::promise<Result<>> started;
  auto fut = started.get_future();
  // The thread keeps a reference to `started`, which is safe because open waits on its future, and
  // run sets that promise only once.
  c->thread_ = std::thread([c = c.get(), opener = std::move(opener), &started]() mutable {
    c->run(std::move(opener), &started);
  });
  auto r = fut.get();
  if (!r) {
    // After a setup failure run has already returned, so this join does not block for long.
    c->thread_.join();
    return std::unexpected(r.error());
  }
  return c;
}

void Connection::run(std::function<int(sd_bus**)> opener, std::promise<Result<>>* started) {
  busThreadId_ = std::this_thread::get_id();
  // Sets loopEnded_ before reporting, so a later Post runs the task at once instead of queueing it
  // for a loop that never starts.
  auto fail = [&](int r) {
    {
      std::lock_guard lk(queueMu_);
      loopEnded_ = true;
    }
    started->set_value(std::unexpected(errnoError(r)));
  };
  sd_bus* bus = nullptr;
  int r = opener(&bus);
  if (r < 0) return fail(r);
  bus_.reset(bus);
  const char* unique = nullptr;
  // Waits for the bus daemon's Hello reply, so an unreachable bus fails here.
  if ((r = sd_bus_get_unique_name(bus, &unique)) < 0) return fail(r);
  uniqueName_ = unique;
  sd_event* ev = nullptr;
  if ((r = sd_event_new(&ev)) < 0) return fail(r);
  event_.reset(ev);
  if ((r = sd_bus_attach_event(bus, ev, SD_EVENT_PRIORITY_NORMAL)) < 0) return fail(r);
  // When the peer drops, sd_event_loop returns, and that leads to drain() and the disconnect
  // handler below.
  if ((r = sd_bus_set_exit_on_disconnect(bus, 1)) < 0) return fail(r);
  // Non-blocking, so onWake's read never stalls the loop; every Post adds to its counter.
  wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_) return fail(-errno);
  sd_event_source* src = nullptr;
  if ((r = sd_event_add_io(ev, &src, wakeFd_.get(), EPOLLIN, &Connection::onWake, this)) < 0) return fail(r);
  wakeSource_.reset(src);
  sd_bus_slot* slot = nullptr;
  // A fallback at "/" receives method calls for every object path.
  if ((r = sd_bus_add_fallback(bus, &slot, "/", &Connection::onMethodCall, this)) < 0) return fail(r);
  fallbackSlot_.reset(slot);
  if ((r = sd_bus_match_signal(bus, &slot, "org.freedesktop.DBus.Local", "/org/freedesktop/DBus/Local",
                               "org.freedesktop.DBus.Local", "Disconnected", &Connection::onDisconnected, this)) < 0)
    return fail(r);
  disconnectSlot_.reset(slot);
  // open_ becomes true only after every setup step, and before open() returns.
  open_.store(true, std::memory_order_release);
  started->set_value({});

  sd_event_loop(ev);

  // The order is: mark the connection closed, run the stranded tasks with a null bus, then tell
  // the disconnect handler.
  open_.store(false, std::memory_order_release);
  drain();
  if (disconnectHandler_) disconnectHandler_();
}

// Runs what is still queued with a null bus, and refuses new work, so that no
// waiter is left hanging once the loop is gone.
void Connection::drain() {
  std::deque<Task> rest;
  {
    std::lock_guard lk(queueMu_);
    loopEnded_ = true;
    rest.swap(queue_);
  }
  // Tasks run outside the lock so they can call Post, which now runs them inline.
  for (auto& t : rest) t(nullptr);
}

Connection::~Connection() {
  if (thread_.joinable()) {
    // A thread cannot join itself, which happens when the last reference is dropped inside a
    // bus-thread callback, so the thread is detached instead.
    if (OnBusThread()) {
      thread_.detach();
    } else {
      // Asks the loop to exit, and join waits until run has drained the queue and returned.
      Post([this](sd_bus*) {
        if (event_) sd_event_exit(event_.get(), 0);
      });
      thread_.join();
    }
  }
  // Slots and the event source are released before the bus and the event loop they belong to.
  fallbackSlot_.reset();
  disconnectSlot_.reset();
  wakeSource_.reset();
  bus_.reset();
  event_.reset();
}

void Connection::Post(Task task) {
  {
    std::lock_guard lk(queueMu_);
    // The check and the push happen under the same lock that drain() uses to set loopEnded_, so no
    // task can be queued after the queue has been swapped out.
    if (!loopEnded_) {
      queue_.push_back(std::move(task));
      uint64_t one = 1;
      // A full counter still leaves the fd readable, so a failed write loses nothing.
      (void)!write(wakeFd_.get(), &one, sizeof one);
      return;
    }
  }
  task(nullptr);
}

int Connection::onWake(sd_event_source*, int fd, uint32_t, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  uint64_t n = 0;
  (void)!read(fd, &n, sizeof n);
  std::deque<Task> batch;
  {
    std::lock_guard lk(self->queueMu_);
    // The swap happens under the lock and the tasks run outside it; a task that posts again adds
    // to the new queue and triggers a fresh wake.
    batch.swap(self->queue_);
  }
  for (auto& t : batch) t(self->bus_.get());
  return 0;
}

int Connection::onMethodCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Connection*>(userdata);
  if (!self->methodHandler_) return 0;
  return self->methodHandler_(m);
}

int Connection::onDisconnected(sd_bus_message*, void*, sd_bus_error*) {
  // exit-on-disconnect ends the loop; run() then calls the handler.
  return 0;
}

void Connection::SetMethodCallHandler(MethodCallHandler handler) {
  // Elsewhere it posts and waits, so the handler captured by reference stays alive until the task
  // has moved it. If the loop has ended, the task runs inline with a null bus and still stores the
  // handler.
  if (OnBusThread()) {
    methodHandler_ = std::move(handler);
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  Post([this, &handler, &done](sd_bus*) {
    methodHandler_ = std::move(handler);
    done.set_value();
  });
  fut.get();
}

void Connection::SetDisconnectHandler(std::function<void()> handler) {
  std::promise<void> done;
  auto fut = done.get_future();
  Post([this, &handler, &done](sd_bus* bus) {
    // A null bus means run() has already finished and will never call the handler, so it runs here
    // on the caller's thread.
    if (bus) {
      disconnectHandler_ = std::move(handler);
    } else if (handler) {
      handler();  // already lost
    }
    done.set_value();
  });
  fut.get();
}

Result<std::vector<Value>> Connection::CallMethod(const std::string& destination, const std::string& path,
                                                  const std::string& interface, const std::string& member,
                                                  std::vector<Value> args) {
  // The posted task needs this thread to run it, so waiting on the future here would never return.
  if (OnBusThread()) return Fail("synchronous call on the bus thread");
  auto* pc = new PendingCall();
  auto fut = pc->promise.get_future();
  // References to the arguments stay valid because this method does not return before the waiter
  // is fulfilled, and that happens only during or after this task.
  Post([&, pc, args = std::move(args)](sd_bus* bus) {
    if (!bus) {
      onCallSlotDestroyed(pc);
      return;
    }
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, destination.c_str(), path.c_str(),
                                           interface.empty() ? nullptr : interface.c_str(), member.c_str());
    MessagePtr msg(raw);
    if (r >= 0) r = AppendValues(raw, args);
    sd_bus_slot* slot = nullptr;
    // A timeout of 0 selects sd-bus's default call timeout.
    if (r >= 0) r = sd_bus_call_async(bus, &slot, raw, &onCallReply, pc, 0);
    if (r < 0) {
      pc->finish(std::unexpected(errnoError(r)));
      // No slot was created, so no destroy callback will run and the waiter is freed here.
      delete pc;
      return;
    }
    // The bus owns the slot from here; its destroy callback frees the waiter.
    sd_bus_slot_set_destroy_callback(slot, &onCallSlotDestroyed);
    // A floating slot is kept alive by the bus, so dropping this reference leaves the reply or the
    // bus's teardown to free it.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
  });
  return fut.get();
}

Result<> Connection::EmitSignal(const std::string& path, const std::string& interface, const std::string& member,
                                std::vector<Value> args) {
  auto send = [&](sd_bus* bus) -> Result<> {
    if (!bus) return Fail("connection closed");
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(bus, &raw, path.c_str(), interface.c_str(), member.c_str());
    MessagePtr msg(raw);
    if (r >= 0) r = AppendValues(raw, args);
    if (r >= 0) r = sd_bus_send(bus, raw, nullptr);
    if (r < 0) return std::unexpected(errnoError(r));
    return {};
  };
  // On the bus thread the signal is sent directly, because a Post followed by a wait would never
  // be served.
  if (OnBusThread()) return send(bus_.get());
  std::promise<Result<>> done;
  auto fut = done.get_future();
  Post([&](sd_bus* bus) { done.set_value(send(bus)); });
  return fut.get();
}

}  // namespace dbusutil

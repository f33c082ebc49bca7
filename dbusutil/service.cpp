/*
 * Owns one bus connection and the exported objects on it, and dispatches incoming method calls.
 * Exporting a ServerObject fills three maps guarded by mu_: tables_ (path to interface to method
 * table), objMap_ (path to object) and implObjMap_ (exported value to object). Interface
 * descriptions are cached per interface name in implStaticMap_. On the bus thread, onMethodCall
 * finds an entry, checks and decodes the arguments, then runs it inline, lets it answer on the bus
 * thread, or hands it to the worker pool, which posts the reply back. Wait blocks until Quit,
 * optionally quitting by itself when idle.
 */
#include "dbusutil/service.h"

#include <cstring>
#include <thread>

#include "dbusutil/debug_log.h"
#include "dbusutil/implementer_static.h"
#include "dbusutil/message_codec.h"

namespace dbusutil {

namespace {

// Names of the standard interfaces every exported object also serves, and of the bus daemon
// queried by the name and connection calls.
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// Sends the reply to a call, unless the caller asked for none. A reply that
// cannot be encoded still answers the caller, with a generic failure.
void sendReply(sd_bus* bus, sd_bus_message* call, const MethodReply& reply) {
  // A call flagged as wanting no reply is dropped without encoding anything.
  if (!sd_bus_message_get_expect_reply(call)) return;
  sd_bus_message* raw = nullptr;
  int r;
  // The error reply carries only the error name plus its encoded body values; no message string is
  // set.
  if (reply.error) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    e.name = reply.error->name.c_str();
    r = sd_bus_message_new_method_error(call, &raw, &e);
    if (r >= 0) r = AppendValues(raw, reply.error->body);
  } else {
    r = sd_bus_message_new_method_return(call, &raw);
    if (r >= 0) r = AppendValues(raw, reply.out);
  }
  // msg takes ownership at once, so a half-built message is freed on the failure path as well as
  // after sending.
  MessagePtr msg(raw);
  if (r < 0) {
    sd_bus_reply_method_errorf(call, kErrFailed, "reply could not be encoded: %s", std::strerror(-r));
    return;
  }
  sd_bus_send(bus, raw, nullptr);
}

void replyError(sd_bus_message* call, const char* name, const std::string& text) {
  if (!sd_bus_message_get_expect_reply(call)) return;
  sd_bus_reply_method_errorf(call, name, "%s", text.c_str());
}

// Exceptions from the method become Failed replies, so none escapes onto the bus thread or a
// worker. The text is what(), or a fixed text for exceptions not derived from std::exception.
MethodReply runGuarded(const MethodEntry& entry, CallInput& input) {
  try {
    return entry.invoker->call(entry.self.get(), input);
  } catch (const std::exception& e) {
    return MethodReply{MakeBusError(kErrFailed, std::string(e.what())), {}};
  } catch (...) {
    return MethodReply{MakeBusError(kErrFailed, std::string("method failed")), {}};
  }
}

// Copies the call's header into a CallMessage that outlives the sd-bus message. Absent header
// strings become empty, and the cookie is kept as the serial.
std::shared_ptr<CallMessage> snapshot(sd_bus_message* m, const std::vector<Value>& body) {
  auto cm = std::make_shared<CallMessage>();
  auto str = [](const char* s) { return std::string(s ? s : ""); };
  cm->sender = str(sd_bus_message_get_sender(m));
  cm->destination = str(sd_bus_message_get_destination(m));
  cm->path = str(sd_bus_message_get_path(m));
  cm->interface = str(sd_bus_message_get_interface(m));
  cm->member = str(sd_bus_message_get_member(m));
  cm->signature = str(sd_bus_message_get_signature(m, 1));
  uint64_t cookie = 0;
  sd_bus_message_get_cookie(m, &cookie);
  cm->serial = cookie;
  cm->expectReply = sd_bus_message_get_expect_reply(m) > 0;
  cm->body = body;
  return cm;
}

}  // namespace

// ----------------------------------------------------------------------------
// Quit signal

void Service::QuitSignal::close() {
  // closed stays true, so a wait that starts after close returns at once.
  std::lock_guard lk(mu);
  closed = true;
  cv.notify_all();
}
void Service::QuitSignal::wait() {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return closed; });
}
// Returns true when closed within d and false when the interval ran out first; the ticker in Wait
// uses this as its sleep.
bool Service::QuitSignal::waitFor(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, d, [&] { return closed; });
}

// ----------------------------------------------------------------------------
// Creation

Result<std::shared_ptr<Service>> Service::NewSystemService() {
  auto conn = Connection::OpenSystem();
  if (!conn) return std::unexpected(conn.error());
  return NewService(std::move(*conn));
}

std::shared_ptr<Service> Service::NewService(std::shared_ptr<Connection> conn) {
  // Built into a shared_ptr at once so that weak_from_this works, which getFieldPropMap needs when
  // binding properties. The handler captures a raw pointer, so the connection does not keep the
  // service alive.
  std::shared_ptr<Service> s(new Service(std::move(conn)));
  s->conn_->SetMethodCallHandler([raw = s.get()](sd_bus_message* m) { return raw->onMethodCall(m); });
  return s;
}

Service::Service(std::shared_ptr<Connection> conn) : conn_(std::move(conn)), pool_(std::make_unique<WorkerPool>()) {}

Service::~Service() {
  // Clearing the handler first stops new calls from reaching a service that is being destroyed.
  conn_->SetMethodCallHandler(nullptr);
  pool_.reset();  // running calls finish first; their replies are queued on the connection
}

// ----------------------------------------------------------------------------
// Names and bus-daemon queries

template <class T>
Result<T> Service::busDaemonQuery(const char* member, const std::string& name) {
  // Every bus-daemon query takes one string argument and must get back exactly one value
  // convertible to T. Otherwise the error lists the reply's signatures joined, e.g. a reply of a
  // uint32 and a string shows "us".
  auto reply = conn_->CallMethod(kBusName, kBusPath, kBusName, member, {ToValue(name)});
  if (!reply) return std::unexpected(reply.error());
  T out{};
  if (reply->size() != 1 || !FromValue(reply->front(), out)) {
    std::string got;
    for (const auto& v : *reply) got += v.signature();
    return Fail("cannot convert reply of signature \"" + got + "\" to \"" + SignatureOf<T>() + "\"");
  }
  return out;
}

Result<> Service::RequestName(const std::string& name) {
  // 4: do not queue; neither replacing nor allowing replacement.
  auto reply = conn_->CallMethod(kBusName, kBusPath, kBusName, "RequestName", {ToValue(name), ToValue(uint32_t{4})});
  if (!reply) return std::unexpected(reply.error());
  uint32_t code = 0;
  if (reply->size() != 1 || !FromValue(reply->front(), code)) return Fail("cannot convert RequestName reply");
  // Only reply code 1, primary ownership under the D-Bus standard, counts as success; every other
  // code is reported as the name being taken.
  if (code != 1) return Fail("name " + name + " already taken");
  return {};
}

Result<> Service::ReleaseName(const std::string& name) {
  // Only a failed call is reported; the daemon's reply code is not examined.
  auto reply = conn_->CallMethod(kBusName, kBusPath, kBusName, "ReleaseName", {ToValue(name)});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<uint32_t> Service::GetConnPID(const std::string& name) {
  return busDaemonQuery<uint32_t>("GetConnectionUnixProcessID", name);
}
Result<uint32_t> Service::GetConnUID(const std::string& name) {
  return busDaemonQuery<uint32_t>("GetConnectionUnixUser", name);
}
Result<std::string> Service::GetNameOwner(const std::string& name) {
  return busDaemonQuery<std::string>("GetNameOwner", name);
}
Result<bool> Service::NameHasOwner(const std::string& name) { return busDaemonQuery<bool>("NameHasOwner", name); }

// ----------------------------------------------------------------------------
// Objects

std::shared_ptr<const ImplementerStatic> Service::newImplementerStatic(Implementer& v, const std::string& iface) {
  // Built from the first value exported under an interface name. Its methods come from the
  // exported list when the type provides one, otherwise from the type's operation table.
  const TypeDescription& type = v.TypeInfo();
  auto st = std::make_shared<ImplementerStatic>();
  st->props = getFieldPropStaticMap(type, v);
  st->introspectInterface.name = iface;
  if (auto list = v.GetExportedMethods()) {
    st->introspectInterface.methods = getMethods(type.typeName, *list);
  } else {
    st->introspectInterface.methods = getMethodsOld(type);
  }
  st->introspectInterface.signals = getSignals(type);
  st->introspectInterface.properties = getPropsIntrospection(st->props);
  return st;
}

Result<std::shared_ptr<ObjectImplementer>> Service::newImplementer(const std::shared_ptr<Implementer>& v,
                                                                   const std::string& path) {
  if (!v) return Fail("v is not a struct pointer");
  auto impl = std::make_shared<ObjectImplementer>();
  impl->core = v;
  impl->interfaceName = v->GetInterfaceName();
  std::shared_ptr<const ImplementerStatic> st;
  {
    // The description is built under the exclusive lock, so two first exports of one interface
    // cannot both build it. The first value's type then describes every later value of that
    // interface.
    std::unique_lock lk(mu_);
    auto it = implStaticMap_.find(impl->interfaceName);
    if (it == implStaticMap_.end()) {
      it = implStaticMap_.emplace(impl->interfaceName, newImplementerStatic(*v, impl->interfaceName)).first;
    }
    st = it->second;
  }
  impl->staticInfo = st;
  // Properties are bound outside the lock, against cached statics that impl->staticInfo keeps
  // alive for as long as the bound properties exist.
  impl->props = getFieldPropMap(impl, st->props, *this, path);
  return impl;
}

std::shared_ptr<const ImplementerStatic> Service::getImplementerStatic(const Implementer& v) const {
  std::shared_lock lk(mu_);
  auto it = implStaticMap_.find(v.GetInterfaceName());
  return it == implStaticMap_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<ServerObject>> Service::NewServerObject(const std::string& path,
                                                               std::vector<std::shared_ptr<Implementer>> values) {
  // The object is only built here and becomes reachable once Export runs. Cache entries made by
  // newImplementer for earlier values stay even if a later value fails.
  if (!IsValidObjectPath(path)) return Fail("path invalid");
  if (values.empty()) return Fail("no implementer");
  std::shared_ptr<ServerObject> obj(new ServerObject(this, path));
  for (const auto& v : values) {
    if (!v) return Fail("v is not a struct pointer");
    const std::string iface = v->GetInterfaceName();
    // Two values with the same interface name on one path are refused, so getImplementer's first
    // match is the only one.
    for (const auto& earlier : obj->implementers_)
      if (earlier->interfaceName == iface) return Fail("interface duplicated");
    auto impl = newImplementer(v, path);
    if (!impl) return std::unexpected(impl.error());
    obj->implementers_.push_back(std::move(*impl));
  }
  return obj;
}

Result<> Service::Export(const std::string& path, std::vector<std::shared_ptr<Implementer>> values) {
  auto obj = NewServerObject(path, std::move(values));
  if (!obj) return std::unexpected(obj.error());
  return (*obj)->Export();
}

// tables_ has no lock of its own; Export and StopExport call these while holding mu_ exclusively.
void Service::registerTable(const std::string& path, const std::string& iface, MethodTable table) {
  tables_[path][iface] = std::make_shared<const MethodTable>(std::move(table));
}

void Service::unregisterTable(const std::string& path, const std::string& iface) {
  auto it = tables_.find(path);
  if (it == tables_.end()) return;
  it->second.erase(iface);
  // The path entry goes with its last interface, so onMethodCall then treats the path as not
  // exported.
  if (it->second.empty()) tables_.erase(it);
}

Result<> ServerObject::Export() {
  Service& s = *service_;
  std::unique_lock lk(s.mu_);
  // Refuses a path already taken, and any value already exported on some object.
  if (s.objMap_.contains(path_)) return Fail("server object is exported");
  for (const auto& impl : implementers_) {
    if (s.implObjMap_.contains(impl->core.get())) return Fail("implementer is exported");
    MethodTable table;
    // Member functions are called on the record itself, which need not start
    // where its Implementer part does (another base may come first).
    void* record = impl->core->RecordAddress();
    // Aliasing constructor: shares ownership of the Implementer while pointing at the record, so a
    // queued call keeps the value alive.
    const std::shared_ptr<void> self(impl->core, record ? record : impl->core.get());
    // Methods from an exported list always run off the bus thread. The operation table can mark a
    // method nonBlocking, which onMethodCall then runs inline. Methods whose invoker does not
    // qualify are left out.
    if (auto list = impl->core->GetExportedMethods()) {
      for (const auto& [name, fn] : list->toMethodTable())
        if (fn && fn->qualifies) table[name] = MethodEntry{fn, self, false};
    } else {
      for (const auto& op : impl->core->TypeInfo().operations)
        if (op.invoker && op.invoker->qualifies) table[op.name] = MethodEntry{op.invoker, self, op.nonBlocking};
    }
    s.registerTable(path_, impl->interfaceName, std::move(table));
    s.implObjMap_[impl->core.get()] = shared_from_this();
  }
  // Function-local statics: one invoker per standard method, shared by every exported object.
  static const InvokerPtr introspect = MemberMethod<ServerObject>(&ServerObject::introspectableIntrospectReply);
  static const InvokerPtr get = MemberMethod<ServerObject>(&ServerObject::propertiesGet);
  static const InvokerPtr getAll = MemberMethod<ServerObject>(&ServerObject::propertiesGetAll);
  static const InvokerPtr set = MemberMethod<ServerObject>(&ServerObject::propertiesSet);
  auto self = shared_from_this();
  // Plain fields without hooks are answered on the bus thread, sparing the
  // hand-off to a worker and back; anything else goes to a worker.
  auto propertiesEntry = [&](const InvokerPtr& invoker, std::string member) {
    // The bus-thread attempt holds the object weakly; if the object is gone, the attempt gives up
    // and the call goes to a worker.
    std::weak_ptr<ServerObject> weak = self;
    return MethodEntry{invoker, self, false, [weak, member = std::move(member)](const CallInput& in) {
                         auto obj = weak.lock();
                         return obj ? obj->tryPropertiesOnBusThread(member, in) : std::nullopt;
                       }};
  };
  // Introspect is marked nonBlocking, so it is answered inline on the bus thread.
  s.registerTable(path_, kIntrospectable, MethodTable{{"Introspect", MethodEntry{introspect, self, true}}});
  s.registerTable(path_, kProperties,
                  MethodTable{{"Get", propertiesEntry(get, "Get")},
                              {"GetAll", propertiesEntry(getAll, "GetAll")},
                              {"Set", propertiesEntry(set, "Set")}});
  s.objMap_[path_] = self;
  return {};
}

Result<> ServerObject::StopExport() {
  Service& s = *service_;
  std::unique_lock lk(s.mu_);
  if (!s.objMap_.contains(path_)) return Fail("server object is not exported");
  // Once the tables are gone, new calls to this path get unknown-interface or unknown-method
  // errors. Calls already queued keep their own copy of the entry and finish.
  s.unregisterTable(path_, kProperties);
  s.unregisterTable(path_, kIntrospectable);
  for (const auto& impl : implementers_) {
    s.unregisterTable(path_, impl->interfaceName);
    s.implObjMap_.erase(impl->core.get());
  }
  s.objMap_.erase(path_);
  return {};
}

Result<> Service::StopExport(const std::shared_ptr<Implementer>& v) {
  auto obj = GetServerObject(v);
  if (!obj) return Fail("server object not found");
  return obj->StopExport();
}

Result<> Service::StopExportByPath(const std::string& path) {
  auto obj = GetServerObjectByPath(path);
  if (!obj) return Fail("server object not found");
  return obj->StopExport();
}

bool Service::IsExported(const std::shared_ptr<Implementer>& v) const { return GetServerObject(v) != nullptr; }

std::shared_ptr<ServerObject> Service::GetServerObject(const std::shared_ptr<Implementer>& v) const {
  std::shared_lock lk(mu_);
  // Looked up by the value's address, so only the exact exported object matches.
  auto it = implObjMap_.find(v.get());
  return it == implObjMap_.end() ? nullptr : it->second;
}

std::shared_ptr<ServerObject> Service::GetServerObjectByPath(const std::string& path) const {
  std::shared_lock lk(mu_);
  auto it = objMap_.find(path);
  return it == objMap_.end() ? nullptr : it->second;
}

std::shared_ptr<ObjectImplementer> ServerObject::getImplementer(const std::string& interfaceName) const {
  for (const auto& impl : implementers_)
    if (impl->interfaceName == interfaceName) return impl;
  return nullptr;
}

// ----------------------------------------------------------------------------
// Signals

Result<> Service::Emit(const std::shared_ptr<Implementer>& v, const std::string& signalName, std::vector<Value> args) {
  // Only exported values can emit. The signal is checked against the cached description of the
  // value's interface by argument count and each argument's exact signature, then sent from the
  // object's path.
  auto obj = GetServerObject(v);
  if (!obj) return Fail("v is not exported");
  auto st = getImplementerStatic(*v);
  const IntrospectSignal* sig = nullptr;
  if (st) {
    for (const auto& s : st->introspectInterface.signals)
      if (s.name == signalName) {
        sig = &s;
        break;
      }
  }
  if (!sig) return Fail("not found signal");
  if (args.size() != sig->args.size()) return Fail("signal args length not equal");
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i].signature() != sig->args[i].type) return Fail("signal arg[" + std::to_string(i) + "] type not match");
  return conn_->EmitSignal(obj->Path(), v->GetInterfaceName(), signalName, std::move(args));
}

// ----------------------------------------------------------------------------
// Waiting and quitting

void Service::Quit() {
  std::unique_lock lk(mu_);
  // quit_ is set only while Wait runs, so a Quit with no Wait pending has no effect. Dropping
  // quit_ makes a second Quit a no-op.
  if (quit_) {
    quit_->close();
    quit_.reset();
  }
}

void Service::DelayAutoQuit() {
  std::unique_lock lk(mu_);
  // Read and cleared by the ticker in Wait; any call within an interval postpones quitting by that
  // interval.
  hasCall_ = true;
}

void Service::SetAutoQuitHandler(std::chrono::nanoseconds interval, std::function<bool()> canQuit) {
  // Not locked. Wait copies both values when it starts, so a change made during a Wait applies to
  // the next Wait.
  quitCheckInterval_ = interval;
  canQuit_ = std::move(canQuit);
}

void Service::Wait() {
  auto q = std::make_shared<QuitSignal>();
  {
    std::unique_lock lk(mu_);
    quit_ = q;
  }
  const auto interval = quitCheckInterval_;
  const auto canQuit = canQuit_;
  std::thread ticker;
  // With a 10s interval: a call at 3s sets hasCall_ and the tick at 10s clears it. With no call
  // after that, the tick at 20s asks canQuit and quits, so quitting comes one to two idle
  // intervals after the last call. A canQuit that says no just keeps the ticker going.
  if (interval.count() > 0) {
    ticker = std::thread([this, q, interval, canQuit] {
      for (;;) {
        // Returns once the signal is closed, whoever called Quit.
        if (q->waitFor(interval)) return;
        bool hasCall;
        {
          std::shared_lock lk(mu_);
          hasCall = hasCall_;
        }
        DebugLog(std::string("Service.Wait tick hasCall: ") + (hasCall ? "true" : "false"));
        if (hasCall) {
          std::unique_lock lk(mu_);
          hasCall_ = false;
          continue;
        }
        // A null canQuit means idleness alone is enough. Quit is called without mu_ held, since it
        // takes mu_ itself.
        if (!canQuit || canQuit()) {
          Quit();
          return;
        }
      }
    });
  }
  q->wait();
  // Joining waits for a ticker that may still be inside canQuit when Quit came from elsewhere.
  if (ticker.joinable()) ticker.join();
}

// ----------------------------------------------------------------------------
// Dispatch (bus thread)

int Service::onMethodCall(sd_bus_message* m) {
  // Runs on the bus thread for each incoming call; a missing path or member is treated as empty.
  const char* pathC = sd_bus_message_get_path(m);
  const char* ifaceC = sd_bus_message_get_interface(m);
  const char* memberC = sd_bus_message_get_member(m);
  const std::string path = pathC ? pathC : "";
  const std::string member = memberC ? memberC : "";
  MethodEntry entry;
  {
    // The shared lock covers only the lookup; nothing is run while mu_ is held.
    std::shared_lock lk(mu_);
    auto pit = tables_.find(path);
    if (pit == tables_.end()) {
      // Nothing exported here: introspection shows what lies below.
      if ((!ifaceC || std::strcmp(ifaceC, kIntrospectable) == 0) && member == "Introspect") {
        std::vector<std::string> paths;
        paths.reserve(tables_.size());
        for (const auto& [p, _] : tables_) paths.push_back(p);
        lk.unlock();
        MethodReply reply;
        reply.out.push_back(ToValue(RenderBareNode(ChildNames(path, paths))));
        sendReply(sd_bus_message_get_bus(m), m, reply);
        return 1;
      }
      lk.unlock();
      // An object that was withdrawn answers like one that lacks the interface.
      if (ifaceC) {
        replyError(m, kErrUnknownInterface, std::string("Unknown interface '") + ifaceC + "'.");
      } else {
        replyError(m, kErrUnknownMethod, "Unknown method '" + member + "'.");
      }
      return 1;
    }
    const MethodEntry* found = nullptr;
    if (ifaceC) {
      auto it = pit->second.find(ifaceC);
      if (it == pit->second.end()) {
        lk.unlock();
        replyError(m, kErrUnknownInterface, std::string("Unknown interface '") + ifaceC + "'.");
        return 1;
      }
      if (auto mit = it->second->find(member); mit != it->second->end()) found = &mit->second;
    } else {
      // Without an interface, the member is looked for in the path's tables in ascending
      // interface-name order, and the first table that has it wins.
      for (const auto& [_, table] : pit->second)
        if (auto mit = table->find(member); mit != table->end()) {
          found = &mit->second;
          break;
        }
    }
    if (!found) {
      lk.unlock();
      replyError(m, kErrUnknownMethod,
                 "Unknown method '" + member + "' or interface '" + (ifaceC ? ifaceC : "") + "'.");
      return 1;
    }
    // A copy, since the table may be replaced or removed once the lock is released.
    entry = *found;
  }

  const char* sigC = sd_bus_message_get_signature(m, 1);
  const std::string sig = sigC ? sigC : "";
  // The argument signature must match the method's exactly; no conversion is attempted.
  if (sig != entry.invoker->inSignature) {
    replyError(m, kErrInvalidArgs,
               "Invalid arguments '" + sig + "' to call " + member + "(), expecting '" + entry.invoker->inSignature +
                   "'.");
    return 1;
  }
  auto body = ReadBody(m);
  if (!body) {
    // ReadBody reports a negative errno, which is turned into its text here.
    replyError(m, kErrInvalidArgs, std::string("Invalid arguments: ") + std::strerror(-body.error()));
    return 1;
  }
  CallInput input;
  const char* senderC = sd_bus_message_get_sender(m);
  input.sender = senderC ? senderC : "";
  // The header snapshot is made only for methods that ask for the message.
  if (entry.invoker->wantsMessage) input.message = snapshot(m, *body);
  input.args = std::move(*body);

  // nonBlocking methods run inline on the bus thread. Properties calls next try to answer here,
  // and go to a worker only if they give up.
  if (entry.nonBlocking) {
    MethodReply reply = runGuarded(entry, input);
    sendReply(sd_bus_message_get_bus(m), m, reply);
    return 1;
  }
  if (entry.tryOnBusThread) {
    if (auto reply = entry.tryOnBusThread(input)) {
      sendReply(sd_bus_message_get_bus(m), m, *reply);
      return 1;
    }
  }
  sd_bus_message_ref(m);  // released on the bus thread once the reply is sent
  pool_->Submit([conn = conn_, entry = std::move(entry), input = std::move(input), m]() mutable {
    MethodReply reply = runGuarded(entry, input);
    // Drops the entry on the worker, releasing its holds on the object and invoker there before
    // the reply is posted.
    entry = MethodEntry{};
    // The reply is sent from the bus thread, which also releases the reference taken above.
    conn->Post([m, reply = std::move(reply)](sd_bus* bus) {
      if (!bus) return;  // the loop is gone; the message goes with the process
      sendReply(bus, m, reply);
      sd_bus_message_unref(m);
    });
  });
  return 1;
}

// ----------------------------------------------------------------------------
// Introspection handler

std::vector<const IntrospectInterface*> ServerObject::getInterfaces() const {
  std::vector<const IntrospectInterface*> out;
  for (const auto& impl : implementers_) {
    // Each interface's description comes from the per-interface cache; one missing from the cache
    // is left out.
    auto st = service_->getImplementerStatic(*impl->core);
    if (st) {
      // The cache entry lives as long as the service; the pointer stays valid.
      out.push_back(&st->introspectInterface);
    }
  }
  // The three standard interfaces are listed after the object's own.
  out.push_back(&IntrospectableInterface());
  out.push_back(&PropertiesInterface());
  out.push_back(&PeerInterface());
  return out;
}

// Children are derived from every exported path; ChildNames picks those below this object's path.
std::vector<std::string> ServerObject::getChildren() const {
  std::vector<std::string> paths;
  {
    std::shared_lock lk(service_->mu_);
    paths.reserve(service_->objMap_.size());
    for (const auto& [p, _] : service_->objMap_) paths.push_back(p);
  }
  return ChildNames(path_, paths);
}

std::string ServerObject::introspectableIntrospect() {
  // Introspection counts as activity for auto-quit, just as a Properties call does.
  service_->DelayAutoQuit();
  return RenderIntrospection(getInterfaces(), getChildren());
}

std::tuple<std::string, BusError> ServerObject::introspectableIntrospectReply() {
  // An empty error marks success.
  return {introspectableIntrospect(), std::nullopt};
}

}  // namespace dbusutil

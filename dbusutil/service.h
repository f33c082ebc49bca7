// The bus service: one connection, its well-known names, the registry of
// exported objects, and dispatch of incoming method calls.
//
// Dispatch: every incoming call reaches the service on the bus thread. The
// service finds the method table of the path and interface, checks the body
// signature and decodes the arguments there, then either answers at once
// (handlers that never block) or hands the call to the worker pool; the
// worker's result comes back to the bus thread, which sends the reply.
//
// Thread use: every public member may be called from any thread. The
// registries are guarded by one reader/writer lock, never held while an
// exported method runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dbusutil/connection.h"
#include "dbusutil/errors.h"
#include "dbusutil/implementer.h"
#include "dbusutil/introspect.h"
#include "dbusutil/properties.h"
#include "dbusutil/worker_pool.h"

namespace dbusutil {

class Service;
class ServerObject;

// What is derived once per interface name from the first value exported
// under it.
struct ImplementerStatic {
  PropStaticMap props;
  IntrospectInterface introspectInterface;
};

// One exported value at one path.
struct ObjectImplementer {
  std::shared_ptr<Implementer> core;
  std::string interfaceName;
  // The cached description of interfaceName; immutable, so read without the
  // service's lock.
  std::shared_ptr<const ImplementerStatic> staticInfo;
  PropMap props;
  std::shared_ptr<PropChanges> propChanges = std::make_shared<PropChanges>();
};

// One entry of a registered method table.
struct MethodEntry {
  InvokerPtr invoker;
  std::shared_ptr<void> self;  // keeps the exported value alive during a call
  bool nonBlocking = false;
  // Tried on the bus thread first: the answer when it can be given without
  // waiting for a lock or running the owner's code; otherwise nullopt, and
  // the call goes to a worker as usual.
  std::function<std::optional<MethodReply>(const CallInput&)> tryOnBusThread;
};
using MethodTable = std::map<std::string, MethodEntry>;

class ServerObject : public std::enable_shared_from_this<ServerObject> {
 public:
  const std::string& Path() const { return path_; }
  Result<> Export();
  Result<> StopExport();

  // Property hooks (owner side).
  Result<> SetReadCallback(const std::shared_ptr<Implementer>& v, const std::string& name, PropertyReadCallback cb);
  Result<> SetWriteCallback(const std::shared_ptr<Implementer>& v, const std::string& name, PropertyWriteCallback cb);
  Result<> ConnectChanged(const std::shared_ptr<Implementer>& v, const std::string& name, PropertyChangedCallback cb);

  Service& service() const { return *service_; }
  const std::vector<std::shared_ptr<ObjectImplementer>>& implementers() const { return implementers_; }
  std::shared_ptr<ObjectImplementer> getImplementer(const std::string& interfaceName) const;

  // Framework handlers registered at every exported path.
  std::string introspectableIntrospect();
  std::tuple<std::string, BusError> introspectableIntrospectReply();
  std::tuple<Variant, BusError> propertiesGet(const CallerName& sender, const std::string& interface,
                                              const std::string& name);
  std::tuple<std::map<std::string, Variant>, BusError> propertiesGetAll(const CallerName& sender,
                                                                        const std::string& interface);
  BusError propertiesSet(const CallerName& sender, const std::string& interface, const std::string& name,
                         const Variant& value);
  // Get, GetAll or Set answered on the bus thread when that needs no wait.
  std::optional<MethodReply> tryPropertiesOnBusThread(const std::string& member, const CallInput& in);

 private:
  friend class Service;
  ServerObject(Service* service, std::string path) : service_(service), path_(std::move(path)) {}
  std::vector<const IntrospectInterface*> getInterfaces() const;
  std::vector<std::string> getChildren() const;
  PropertyRead readRecord(const CallerName& sender, const std::string& interface, const std::string& name) const;
  std::optional<std::tuple<Variant, BusError>> getProperty(const CallerName& sender, const std::string& interface,
                                                           const std::string& name, Road road);
  std::optional<std::tuple<std::map<std::string, Variant>, BusError>> getAllProperties(const CallerName& sender,
                                                                                       const std::string& interface,
                                                                                       Road road);
  std::optional<BusError> setProperty(const CallerName& sender, const std::string& interface,
                                      const std::string& name, const Variant& value, Road road);
  Result<std::shared_ptr<FieldProp>> findProp(const std::shared_ptr<Implementer>& v, const std::string& name) const;

  Service* service_;
  std::string path_;
  std::vector<std::shared_ptr<ObjectImplementer>> implementers_;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static Result<std::shared_ptr<Service>> NewSystemService();
  static std::shared_ptr<Service> NewService(std::shared_ptr<Connection> conn);
  ~Service();

  const std::shared_ptr<Connection>& Conn() const { return conn_; }

  Result<> RequestName(const std::string& name);
  Result<> ReleaseName(const std::string& name);

  Result<std::shared_ptr<ServerObject>> NewServerObject(const std::string& path,
                                                        std::vector<std::shared_ptr<Implementer>> values);
  Result<> Export(const std::string& path, std::vector<std::shared_ptr<Implementer>> values);
  Result<> StopExport(const std::shared_ptr<Implementer>& v);
  Result<> StopExportByPath(const std::string& path);
  bool IsExported(const std::shared_ptr<Implementer>& v) const;
  std::shared_ptr<ServerObject> GetServerObject(const std::shared_ptr<Implementer>& v) const;
  std::shared_ptr<ServerObject> GetServerObjectByPath(const std::string& path) const;

  Result<> Emit(const std::shared_ptr<Implementer>& v, const std::string& signalName, std::vector<Value> args);
  template <class... A>
  Result<> Emit(const std::shared_ptr<Implementer>& v, const std::string& signalName, const A&... args) {
    return Emit(v, signalName, std::vector<Value>{ToValue(args)...});
  }

  // Property change announcements by the owner of an exported value.
  // One property, by its declared emit kind; only queued while a delay
  // window of the value is open.
  Result<> EmitPropertyChanged(const std::shared_ptr<Implementer>& v, const std::string& name, const Value& value);
  // One signal with exactly these changed values and invalidated names.
  Result<> EmitPropertiesChanged(const std::shared_ptr<Implementer>& v, const std::map<std::string, Value>& propValMap,
                                 const std::vector<std::string>& invalidateProps = {});
  // Opens the value's delay window (waiting while another one is open) and
  // returns the function that closes it, sending what was queued as one
  // signal. It may be called on any thread, once; a second call only
  // returns an error. Null when the value is not exported.
  std::function<Result<>()> DelayEmitPropertyChanged(const std::shared_ptr<Implementer>& v);
  // Six lines per property, in name order: name, lock address, signature,
  // access, emit, and an empty line.
  Result<std::string> DumpProperties(const std::shared_ptr<Implementer>& v) const;

  void Quit();
  void Wait();
  void DelayAutoQuit();
  void SetAutoQuitHandler(std::chrono::nanoseconds interval, std::function<bool()> canQuit);

  Result<uint32_t> GetConnPID(const std::string& name);
  Result<uint32_t> GetConnUID(const std::string& name);
  Result<std::string> GetNameOwner(const std::string& name);
  Result<bool> NameHasOwner(const std::string& name);

  // The cached description of a value's interface (read lock).
  std::shared_ptr<const ImplementerStatic> getImplementerStatic(const Implementer& v) const;
  WorkerPool& workers() { return *pool_; }

 private:
  friend class ServerObject;
  explicit Service(std::shared_ptr<Connection> conn);
  Result<std::shared_ptr<ObjectImplementer>> newImplementer(const std::shared_ptr<Implementer>& v,
                                                            const std::string& path);
  std::shared_ptr<const ImplementerStatic> newImplementerStatic(Implementer& v, const std::string& iface);
  // Method tables as registered with the dispatcher (write lock held).
  void registerTable(const std::string& path, const std::string& iface, MethodTable table);
  void unregisterTable(const std::string& path, const std::string& iface);
  template <class T>
  Result<T> busDaemonQuery(const char* member, const std::string& name);

  int onMethodCall(sd_bus_message* m);

  struct QuitSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    void close();
    void wait();
    bool waitFor(std::chrono::nanoseconds d);  // true when closed
  };

  std::shared_ptr<Connection> conn_;
  std::unique_ptr<WorkerPool> pool_;

  mutable std::shared_mutex mu_;
  bool hasCall_ = false;
  std::shared_ptr<QuitSignal> quit_;
  std::function<bool()> canQuit_;
  std::chrono::nanoseconds quitCheckInterval_{0};
  std::map<std::string, std::shared_ptr<ServerObject>> objMap_;
  std::map<std::string, std::shared_ptr<const ImplementerStatic>> implStaticMap_;
  std::map<const Implementer*, std::shared_ptr<ServerObject>> implObjMap_;
  std::map<std::string, std::map<std::string, std::shared_ptr<const MethodTable>>> tables_;
};

}  // namespace dbusutil

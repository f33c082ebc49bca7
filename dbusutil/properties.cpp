/*
 * Turns a record type's fields into D-Bus properties and answers Get, GetAll and Set for them.
 * getFieldPropStaticMap describes an interface's properties once, from the first value exported
 * under its name. getFieldPropMap binds that description to each exported value as FieldProp
 * objects that hold references into the description map. A handler finds a FieldProp by interface
 * and name; it runs any hook, takes the property's lock and reads or stores the field or custom
 * Property object. A change goes through notifyChanged to change hooks and then PropertiesChanged.
 * On the bus thread a handler gives up with nullopt, so the call can be redone on a worker.
 */
#include "dbusutil/properties.h"

#include <algorithm>
#include <cstdio>

#include "dbusutil/debug_log.h"
#include "dbusutil/introspect.h"
#include "dbusutil/service.h"
#include "dbusutil/value_convert.h"

namespace dbusutil {

namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Error names that getProperty, getAllProperties and setProperty return for an unknown interface,
// an unknown property and a Set value whose signature differs from the declared one.
constexpr const char* kErrInterfaceNotFound = "org.freedesktop.DBus.Properties.Error.InterfaceNotFound";
constexpr const char* kErrPropertyNotFound = "org.freedesktop.DBus.Properties.Error.PropertyNotFound";
constexpr const char* kErrInvalidArg = "org.freedesktop.DBus.Properties.Error.InvalidArg";

// Every other property failure is reported under the generic kErrFailed name with a text.
BusError failed(const std::string& text) { return MakeBusError(kErrFailed, text); }

}  // namespace

// ----------------------------------------------------------------------------
// Describing a record type

namespace {

// A field is left out when it is PropsMu, is not public, is tagged "-", or is the lock of the
// field just before it: with fields Volume then VolumeMu, VolumeMu is skipped because preceding is
// "Volume".
bool excludedByName(const FieldDecl& f, const std::string& preceding) {
  return f.name == "PropsMu" || !f.isPublic || f.propTag == "-" || f.name == preceding + "Mu";
}

// The property's access and emit kind come from the field's tag. Its value type comes from the
// field itself for a plain value, or from the Property object the field holds in the given record
// for the other two kinds.
FieldPropStatic newFieldPropStatic(const TypeDescription& type, const FieldDecl& f, void* record) {
  FieldPropStatic st;
  st.name = f.name;
  std::tie(st.access, st.emit) = parsePropTag(f.propTag);
  switch (f.kind()) {
    case FieldKind::Value:
      st.valueType = kPlainField;
      st.rType = f.access->Type();
      break;
    case FieldKind::PropertyObject:
    case FieldKind::PropertyRecord: {
      st.valueType = f.kind() == FieldKind::PropertyObject ? kPropertyObject : kPropertyRecord;
      // GetType can only be asked of a live object, so a null record or an empty holder is fatal.
      auto obj = record ? f.access->Object(record) : nullptr;
      if (!obj) FatalProgrammingError("property " + type.typeName + "." + f.name + " holds no Property object");
      st.rType = obj->GetType();
      if (!st.rType.Valid() || !IsValidSignature(st.rType.Signature()) || st.rType.Signature().empty())
        FatalProgrammingError("property " + type.typeName + "." + f.name + " has no valid value type");
      break;
    }
    // A lock field that got past excludedByName is misplaced: a lock is only accepted as PropsMu
    // or as a field named after its predecessor plus Mu.
    case FieldKind::Lock:
      FatalProgrammingError("field " + type.typeName + "." + f.name +
                            " is a lock but neither PropsMu nor named after the field before it plus \"Mu\"");
    case FieldKind::Other:
      FatalProgrammingError("field " + type.typeName + "." + f.name + " has no D-Bus type");
  }
  st.signature = st.rType.Signature();
  // A '(' anywhere in the signature marks a struct somewhere in the type; setProperty then passes
  // the incoming value through rType.Store before writing it.
  st.hasStruct = st.signature.find('(') != std::string::npos;
  return st;
}

}  // namespace

// Only the type's own fields are scanned, not baseFields. preceding is updated before the
// exclusion skip, so it always names the field directly before, excluded or not. A repeated name
// replaces the earlier entry.
PropStaticMap getFieldPropStaticMap(const TypeDescription& type, Implementer& firstValue) {
  PropStaticMap out;
  void* record = firstValue.RecordAddress();
  std::string preceding;
  for (const FieldDecl& f : type.fields) {
    const bool excluded = excludedByName(f, preceding);
    preceding = f.name;
    if (excluded) continue;
    out[f.name] = newFieldPropStatic(type, f, record);
  }
  return out;
}

// Entries come out in the map's ascending name order. Each access kind must be one of the three,
// rendered by String.
std::vector<IntrospectProperty> getPropsIntrospection(const PropStaticMap& props) {
  std::vector<IntrospectProperty> out;
  out.reserve(props.size());
  for (const auto& [name, st] : props) {
    switch (st.access) {
      case kAccessRead:
      case kAccessWrite:
      case kAccessReadWrite:
        out.push_back({name, st.signature, String(st.access)});
        break;
      default:
        FatalProgrammingError("invalid access");
    }
  }
  return out;
}

// ----------------------------------------------------------------------------
// Binding an exported value

std::shared_mutex* getCorePropsMu(const TypeDescription& type, void* record) {
  // PropsMu is looked for among the type's own fields first, then its base fields, and the first
  // match must be a lock inside an existing record. Without one the result is null, and plain
  // fields are read and written unlocked unless they have their own lock.
  for (const auto* list : {&type.fields, &type.baseFields})
    for (const FieldDecl& f : *list) {
      if (f.name != "PropsMu") continue;
      if (f.kind() != FieldKind::Lock || !record)
        FatalProgrammingError("field " + type.typeName + ".PropsMu is not a std::shared_mutex held in the record");
      return f.access->Lock(record);
    }
  return nullptr;
}

// Binds each described property to this value's record. Plain fields share PropsMu as their lock
// and custom objects start with none. Either kind instead takes the lock field named after it plus
// Mu, when one directly follows it.
PropMap getFieldPropMap(const std::shared_ptr<ObjectImplementer>& impl, const PropStaticMap& statics,
                        Service& service, const std::string& path) {
  PropMap out;
  const TypeDescription& type = impl->core->TypeInfo();
  void* record = impl->core->RecordAddress();
  // A value with no record has no fields to bind and gets no properties.
  if (!record) return out;
  // PropsMu is checked before the empty test, so a malformed PropsMu is fatal even for an
  // interface without properties.
  std::shared_mutex* propsMu = getCorePropsMu(type, record);
  if (statics.empty()) return out;
  // The notify closure holds only weak references, so a custom object never keeps its exported
  // value, the service or its FieldProp alive. Once any of them is gone, a notification is
  // dropped.
  std::weak_ptr<ObjectImplementer> weakImpl = impl;
  std::weak_ptr<Service> weakService = service.weak_from_this();

  std::string preceding;
  for (const FieldDecl& f : type.fields) {
    // p is the previous field's name. A field named p plus Mu that follows a bound property is
    // consumed here even when it is not a lock, and is never looked up as a property itself.
    const std::string p = std::exchange(preceding, f.name);
    if (f.name == p + "Mu") {
      if (auto it = out.find(p); it != out.end()) {
        // Own lock: overrides PropsMu for the property before it.
        if (f.kind() == FieldKind::Lock) it->second->setValueMu(f.access->Lock(record));
        continue;
      }
    }
    // Statics were built from the first value exported under this interface. A later value of
    // another type may lack a field, which is then skipped, or hold a different kind there, which
    // is fatal.
    auto sit = statics.find(f.name);
    if (sit == statics.end()) continue;
    const FieldPropStatic& st = sit->second;
    const bool objectField = f.kind() == FieldKind::PropertyObject || f.kind() == FieldKind::PropertyRecord;
    if ((st.valueType == kPlainField) != (f.kind() == FieldKind::Value) ||
        (st.valueType != kPlainField && !objectField))
      FatalProgrammingError("field " + type.typeName + "." + f.name + " does not fit the description of property " +
                            f.name + " of interface " + impl->interfaceName);
    std::shared_ptr<FieldProp> prop;
    if (st.valueType == kPlainField) {
      // A plain field starts with PropsMu, possibly null; an own lock field met on the next
      // iteration replaces it.
      prop = std::make_shared<FieldProp>(st, record, f.access, nullptr, propsMu);
    } else {
      auto obj = f.access->Object(record);
      if (!obj) FatalProgrammingError("property " + type.typeName + "." + f.name + " holds no Property object");
      // The FieldProp keeps a reference to st, an entry of statics, so the statics map must
      // outlive every FieldProp bound from it.
      prop = std::make_shared<FieldProp>(st, record, nullptr, obj, nullptr);
      std::weak_ptr<FieldProp> weakProp = prop;
      // Changes the object makes by itself are announced for this path through the same
      // notifyChanged that setProperty uses after a Set.
      obj->SetNotifyChangedFunc([weakImpl, weakService, weakProp, path](const Value& v) {
        auto i = weakImpl.lock();
        auto s = weakService.lock();
        auto fp = weakProp.lock();
        if (i && s && fp) notifyChanged(*i, *s, path, *fp, v);
      });
    }
    out.emplace(f.name, std::move(prop));
  }
  return out;
}

// ----------------------------------------------------------------------------
// One bound property

PropertyReadCallback FieldProp::getReadCallback() {
  // Hooks are copied out under cbMu_ so that they run without it held; a running hook can
  // therefore replace hooks without deadlocking.
  std::lock_guard lk(cbMu_);
  return readCb_;
}
PropertyWriteCallback FieldProp::getWriteCallback() {
  std::lock_guard lk(cbMu_);
  return writeCb_;
}
void FieldProp::setReadCallback(PropertyReadCallback cb) {
  std::lock_guard lk(cbMu_);
  readCb_ = std::move(cb);
}
void FieldProp::setWriteCallback(PropertyWriteCallback cb) {
  std::lock_guard lk(cbMu_);
  writeCb_ = std::move(cb);
}
void FieldProp::connectChanged(PropertyChangedCallback cb) {
  std::lock_guard lk(cbMu_);
  // Copy-on-write: the list is copied, extended and swapped in. An announcement already iterating
  // an older list keeps it unchanged, and a hook connected during an announcement first runs at
  // the next one.
  auto next = changedCbs_ ? std::make_shared<std::vector<PropertyChangedCallback>>(*changedCbs_)
                          : std::make_shared<std::vector<PropertyChangedCallback>>();
  next->push_back(std::move(cb));
  changedCbs_ = std::move(next);
}
void FieldProp::notifyChanged(const PropertyChanged& c) {
  std::shared_ptr<const std::vector<PropertyChangedCallback>> cbs;
  {
    std::lock_guard lk(cbMu_);
    // Only the list pointer is taken under cbMu_; the hooks then run unlocked, and null entries
    // are skipped.
    cbs = changedCbs_;
  }
  if (!cbs) return;
  for (const auto& cb : *cbs)
    if (cb) cb(c);
}

bool FieldProp::hasChangeHooks() {
  std::lock_guard lk(cbMu_);
  return changedCbs_ && !changedCbs_->empty();
}

std::optional<std::pair<Value, BusError>> FieldProp::getValue(const PropertyRead& r, Road road) {
  // The read hook runs before the lock is taken and may veto the read with an error. On the bus
  // thread its mere presence makes the call give up before the hook runs.
  if (auto cb = getReadCallback()) {
    if (road == Road::BusThread) return std::nullopt;
    if (BusError e = cb(r)) return std::pair{Value{}, std::move(e)};
  }
  // A custom object's GetValue is owner code, so it is never called on the bus thread.
  if (object_ && road == Road::BusThread) return std::nullopt;
  // When the property has no lock, the empty lock object stays unowned and the read is unguarded.
  std::shared_lock<std::shared_mutex> lk;
  if (valueMu_) {
    lk = std::shared_lock(*valueMu_, std::defer_lock);
    if (road == Road::BusThread) {
      // The bus thread must not block: a writer holding the lock makes it give up, and the worker
      // retry then waits for the lock.
      if (!lk.try_lock()) return std::nullopt;
    } else {
      lk.lock();
    }
  }
  // A custom object's value and error are passed on as they are; a plain field read cannot fail
  // here.
  if (object_) return object_->GetValue();
  return std::pair{field_->Get(record_), BusError{}};
}

std::optional<std::pair<Variant, BusError>> FieldProp::GetValueVariant(const PropertyRead& r,
                                                                       const std::string& signature, Road road) {
  // nullopt from getValue passes straight through and means the caller has to retry on a worker.
  auto got = getValue(r, road);
  if (!got) return std::nullopt;
  auto& [v, err] = *got;
  if (err) return std::pair{Variant{}, std::move(err)};
  if (v.signature() == signature) return std::pair{Variant{std::move(v)}, BusError{}};
  // A custom object may hand out a value of a related type; the variant
  // carries the declared signature all the same.
  auto converted = ConvertValue(v, signature);
  // A failed conversion becomes a Failed error naming both the signature the value had and the
  // declared one.
  if (!converted)
    return std::pair{Variant{}, failed("value of signature \"" + v.signature() +
                                       "\" does not fit the declared signature \"" + signature + "\"")};
  return std::pair{Variant{std::move(*converted)}, BusError{}};
}

std::optional<std::pair<bool, BusError>> FieldProp::SetValue(PropertyWrite& w, Road road) {
  // The write hook may reject the write or replace w.Value. The replacement is then what gets
  // stored and later announced.
  if (auto cb = getWriteCallback()) {
    if (road == Road::BusThread) return std::nullopt;
    if (BusError e = cb(w)) return std::pair{false, std::move(e)};
  }
  // Change hooks would run after a change: the owner's code, kept off the bus thread.
  if (road == Road::BusThread && (object_ || hasChangeHooks())) return std::nullopt;
  // Writers take the lock exclusively, so they wait for any reader or, on the bus thread, give up
  // on one.
  std::unique_lock<std::shared_mutex> lk;
  if (valueMu_) {
    lk = std::unique_lock(*valueMu_, std::defer_lock);
    if (road == Road::BusThread) {
      if (!lk.try_lock()) return std::nullopt;
    } else {
      lk.lock();
    }
  }
  if (object_) return object_->SetValue(w.Value);
  // Store reports whether the field's value actually changed; only Changed leads setProperty to
  // announce the new value.
  switch (field_->Store(record_, w.Value)) {
    case StoreOutcome::Changed: return std::pair{true, BusError{}};
    case StoreOutcome::Unchanged: return std::pair{false, BusError{}};
    case StoreOutcome::NotConvertible: break;
  }
  return std::pair{false, failed("type not convertible")};
}

// ----------------------------------------------------------------------------
// Announcing changes

Result<> sendPropertiesChanged(Connection& conn, const std::string& path, const std::string& interface,
                               const std::map<std::string, Variant>& changed,
                               const std::vector<std::string>& invalidated) {
  // The body is the interface name, the map of changed values and the list of invalidated names,
  // in that order.
  return conn.EmitSignal(path, kPropertiesInterface, "PropertiesChanged",
                         {ToValue(interface), ToValue(changed), ToValue(invalidated)});
}

Result<> emitPropertiesChanged(Connection& conn, const std::string& path, const std::string& interface,
                               const std::string& name, const Value& value, EmitType emit) {
  // kEmitTrue sends the new value and kEmitInvalidates only the property's name, so listeners must
  // fetch the value. kEmitFalse sends nothing and succeeds.
  switch (emit) {
    case kEmitFalse:
      return {};
    case kEmitTrue:
      return sendPropertiesChanged(conn, path, interface, {{name, Variant{value}}}, {});
    case kEmitInvalidates:
      return sendPropertiesChanged(conn, path, interface, {}, {name});
  }
  // Reached only for an emit value outside the three enumerators.
  FatalProgrammingError("invalid value for emitType");
}

void notifyChanged(const ObjectImplementer& impl, Service& service, const std::string& path, FieldProp& prop,
                   const Value& value) {
  // Hooks run first, synchronously on the caller's thread. The send result is dropped, so a failed
  // signal never fails the write.
  PropertyChanged c;
  c.Path = path;
  c.Interface = impl.interfaceName;
  c.Name = prop.Static().name;
  c.Value = value;
  prop.notifyChanged(c);
  (void)emitPropertiesChanged(*service.Conn(), path, impl.interfaceName, c.Name, value, prop.Static().emit);
}

// ----------------------------------------------------------------------------
// The bus handlers

PropertyRead ServerObject::readRecord(const CallerName& sender, const std::string& interface,
                                      const std::string& name) const {
  // The service pointer lets a read hook ask the bus daemon for the caller's PID or UID.
  PropertyRead r;
  r.Path = path_;
  r.Interface = interface;
  r.Name = name;
  r.Sender = sender;
  r.service = service_;
  return r;
}

std::optional<std::tuple<Variant, BusError>> ServerObject::getProperty(const CallerName& sender,
                                                                        const std::string& interface,
                                                                        const std::string& name, Road road) {
  // Every Properties call marks activity, which postpones the idle auto-quit in Service::Wait by
  // one more check interval.
  service_->DelayAutoQuit();
  auto impl = getImplementer(interface);
  // Checks run in a fixed order, before any hook or value is touched: unknown interface, then
  // unknown property, then missing read access.
  if (!impl) return std::tuple{Variant{}, BusError{DBusError{kErrInterfaceNotFound, {}}}};
  auto it = impl->props.find(name);
  if (it == impl->props.end()) return std::tuple{Variant{}, BusError{DBusError{kErrPropertyNotFound, {}}}};
  const FieldPropStatic& st = it->second->Static();
  if (!(st.access & kAccessRead)) return std::tuple{Variant{}, failed("property can not be read")};
  // The value is wrapped in a variant of the declared signature, not necessarily the one the value
  // carries.
  auto got = it->second->GetValueVariant(readRecord(sender, interface, name), st.signature, road);
  if (!got) return std::nullopt;
  return std::tuple{std::move(got->first), std::move(got->second)};
}

std::optional<std::tuple<std::map<std::string, Variant>, BusError>> ServerObject::getAllProperties(
    const CallerName& sender, const std::string& interface, Road road) {
  service_->DelayAutoQuit();
  auto impl = getImplementer(interface);
  if (!impl) return std::tuple{std::map<std::string, Variant>{}, BusError{DBusError{kErrInterfaceNotFound, {}}}};
  std::map<std::string, Variant> out;
  // Unreadable properties are skipped. A property whose read fails with an error is silently left
  // out of the map rather than failing the whole call.
  for (const auto& [name, prop] : impl->props) {
    const FieldPropStatic& st = prop->Static();
    if (!(st.access & kAccessRead)) continue;
    auto got = prop->GetValueVariant(readRecord(sender, interface, name), st.signature, road);
    // One property that cannot be read on the bus thread makes the whole GetAll give up, so the
    // worker rereads every property from the start.
    if (!got) return std::nullopt;
    if (!got->second) out.emplace(name, std::move(got->first));
  }
  return std::tuple{std::move(out), BusError{}};
}

std::optional<BusError> ServerObject::setProperty(const CallerName& sender, const std::string& interface,
                                                  const std::string& name, const Variant& value, Road road) {
  service_->DelayAutoQuit();
  auto impl = getImplementer(interface);
  if (!impl) return BusError{DBusError{kErrInterfaceNotFound, {}}};
  auto it = impl->props.find(name);
  if (it == impl->props.end()) return BusError{DBusError{kErrPropertyNotFound, {}}};
  FieldProp& prop = *it->second;
  const FieldPropStatic& st = prop.Static();
  if (!(st.access & kAccessWrite)) return failed("property can not be written");
  // The variant's signature must equal the declared one exactly; no conversion is tried on the way
  // in.
  if (value.value.signature() != st.signature) return BusError{DBusError{kErrInvalidArg, {}}};

  PropertyWrite w;
  w.Path = path_;
  w.Interface = interface;
  w.Name = name;
  w.Sender = sender;
  w.service = service_;
  // Values containing a struct go through the declared type's Store first, and its error text
  // becomes the Failed reply.
  if (st.hasStruct) {
    auto stored = st.rType.Store(value.value);
    if (!stored) return failed(stored.error().Text());
    w.Value = std::move(*stored);
  } else {
    w.Value = value.value;
  }
  auto result = prop.SetValue(w, road);
  // nullopt means the bus thread gave up before anything was stored.
  if (!result) return std::nullopt;
  auto& [changed, err] = *result;
  if (err) return err;
  // Only a real change is announced, with w.Value as the write hook left it.
  if (changed) notifyChanged(*impl, *service_, path_, prop, w.Value);
  return BusError{};
}

std::tuple<Variant, BusError> ServerObject::propertiesGet(const CallerName& sender, const std::string& interface,
                                                          const std::string& name) {
  // On Road::Worker none of these handlers returns nullopt, because only the BusThread branches
  // give up, so the dereference always has a value.
  return *getProperty(sender, interface, name, Road::Worker);
}

std::tuple<std::map<std::string, Variant>, BusError> ServerObject::propertiesGetAll(const CallerName& sender,
                                                                                   const std::string& interface) {
  return *getAllProperties(sender, interface, Road::Worker);
}

BusError ServerObject::propertiesSet(const CallerName& sender, const std::string& interface, const std::string& name,
                                     const Variant& value) {
  return *setProperty(sender, interface, name, value, Road::Worker);
}

std::optional<MethodReply> ServerObject::tryPropertiesOnBusThread(const std::string& member, const CallInput& in) {
  // The body's signature was checked by the dispatcher.
  std::string interface, name;
  Variant value;
  // Any argument that does not decode as expected returns nullopt, which hands the call to the
  // worker handler instead of answering here.
  if (in.args.empty() || !FromValue(in.args[0], interface)) return std::nullopt;
  const CallerName sender{in.sender};
  MethodReply reply;
  if (member == "GetAll") {
    auto r = getAllProperties(sender, interface, Road::BusThread);
    if (!r) return std::nullopt;
    reply.error = std::move(std::get<1>(*r));
    if (!reply.error) reply.out.push_back(ToValue(std::get<0>(*r)));
    return reply;
  }
  // Get and Set carry the property name as their second argument; GetAll has none.
  if (in.args.size() < 2 || !FromValue(in.args[1], name)) return std::nullopt;
  if (member == "Get") {
    auto r = getProperty(sender, interface, name, Road::BusThread);
    if (!r) return std::nullopt;
    reply.error = std::move(std::get<1>(*r));
    if (!reply.error) reply.out.push_back(ToValue(std::get<0>(*r)));
    return reply;
  }
  // Set needs exactly three arguments, the last being the variant value.
  if (member == "Set" && in.args.size() == 3 && FromValue(in.args[2], value)) {
    auto r = setProperty(sender, interface, name, value, Road::BusThread);
    if (!r) return std::nullopt;
    reply.error = std::move(*r);
    return reply;
  }
  return std::nullopt;
}

// ----------------------------------------------------------------------------
// Owner-side hooks and the dump

Result<std::shared_ptr<FieldProp>> ServerObject::findProp(const std::shared_ptr<Implementer>& v,
                                                          const std::string& name) const {
  // The property is found through v's interface name on this object, so v must be exported here.
  auto impl = v ? getImplementer(v->GetInterfaceName()) : nullptr;
  if (!impl) return Fail("not exported");
  auto it = impl->props.find(name);
  if (it == impl->props.end()) return Fail("property not found");
  return it->second;
}

Result<> ServerObject::SetReadCallback(const std::shared_ptr<Implementer>& v, const std::string& name,
                                       PropertyReadCallback cb) {
  auto prop = findProp(v, name);
  if (!prop) return std::unexpected(prop.error());
  (*prop)->setReadCallback(std::move(cb));
  return {};
}

Result<> ServerObject::SetWriteCallback(const std::shared_ptr<Implementer>& v, const std::string& name,
                                        PropertyWriteCallback cb) {
  auto prop = findProp(v, name);
  if (!prop) return std::unexpected(prop.error());
  (*prop)->setWriteCallback(std::move(cb));
  return {};
}

Result<> ServerObject::ConnectChanged(const std::shared_ptr<Implementer>& v, const std::string& name,
                                      PropertyChangedCallback cb) {
  auto prop = findProp(v, name);
  if (!prop) return std::unexpected(prop.error());
  (*prop)->connectChanged(std::move(cb));
  return {};
}

Result<std::string> Service::DumpProperties(const std::shared_ptr<Implementer>& v) const {
  // v must be exported, and its interface must be present on the object holding it; both misses
  // report "not exported".
  auto obj = v ? GetServerObject(v) : nullptr;
  if (!obj) return Fail("not exported");
  auto impl = obj->getImplementer(v->GetInterfaceName());
  if (!impl) return Fail("not exported");
  std::string out;
  // The map is ordered by name in ascending byte order.
  for (const auto& [name, prop] : impl->props) {
    const FieldPropStatic& st = prop->Static();
    // 32 bytes hold "0x", the sixteen hex digits of a 64-bit address and the terminator. A
    // property without a lock prints 0x0.
    char addr[32];
    std::snprintf(addr, sizeof addr, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(prop->valueMu())));
    // Each property becomes five "key: value" lines followed by a blank line.
    out += "property name: " + name + "\n";
    out += std::string("valueMu: ") + addr + "\n";
    out += "signature: " + st.signature + "\n";
    out += "access: " + String(st.access) + "\n";
    out += "emit: " + String(st.emit) + "\n";
    out += "\n";
  }
  return out;
}

Result<uint32_t> PropertyAccess::GetPID() const {
  // service is set only by ServerObject when it builds an access record, so a record made
  // elsewhere cannot query the bus daemon.
  if (!service) return Fail("no service");
  return service->GetConnPID(Sender.value);
}

Result<uint32_t> PropertyAccess::GetUID() const {
  if (!service) return Fail("no service");
  return service->GetConnUID(Sender.value);
}

}  // namespace dbusutil

// Owner-side announcement of property changes: at once, merged over a delay
// window, or as one explicit PropertiesChanged signal.
//
// Locks of one implementer, always taken in this order: propChanges->modeMu
// (a whole delay window), then propChanges->mu (each announcement or queue
// step, the send included). The static description is immutable and held by
// the implementer, so no service lock is needed under them.

#include <algorithm>
#include <atomic>

#include "dbusutil/service.h"

namespace dbusutil {

namespace {

// A value is accepted only for a declared property, and only when its signature matches the
// declared one exactly; for example, an "i" value for a property declared "u" fails.
Result<> checkPropertyValue(const ImplementerStatic& st, const std::string& name, const Value& value) {
  auto it = st.props.find(name);
  if (it == st.props.end()) return Fail("property not found");
  if (value.signature() != it->second.signature) return Fail("property signature not equal");
  return {};
}

EmitType emitKindOf(const ImplementerStatic& st, const std::string& name) {
  auto it = st.props.find(name);
  // Unknown names count as kEmitFalse, so they are dropped from a delayed batch.
  return it == st.props.end() ? kEmitFalse : it->second.emit;
}

Result<> emitPropChanged(ObjectImplementer& impl, Service& service, const std::string& path,
                         const std::string& name, const Value& value) {
  PropChanges& pc = *impl.propChanges;
  // mu guards delayMode and items, and is held through the immediate send too.
  std::lock_guard lk(pc.mu);
  if (pc.delayMode) {
    // Inside a delay window, changes merge by name: the latest value replaces an earlier one, and
    // the first change keeps its place in items.
    auto it = std::find_if(pc.items.begin(), pc.items.end(), [&](const ImplPropChanged& c) { return c.name == name; });
    if (it != pc.items.end()) {
      it->value = value;
    } else {
      pc.items.push_back({name, value});
    }
    return {};
  }
  // Outside a window the change is sent at once, and the property's emit kind is passed along for
  // emitPropertiesChanged to act on.
  return emitPropertiesChanged(*service.Conn(), path, impl.interfaceName, name, value,
                               emitKindOf(*impl.staticInfo, name));
}

void delayEmitPropChanged(ObjectImplementer& impl) {
  PropChanges& pc = *impl.propChanges;
  // modeMu is held for the whole window and released only in stopDelayEmitPropChanged, so a second
  // window on the same implementer waits until the first is closed.
  pc.modeMu.acquire();
  std::lock_guard lk(pc.mu);
  pc.delayMode = true;
}

Result<> stopDelayEmitPropChanged(ObjectImplementer& impl, Service& service, const std::string& path) {
  PropChanges& pc = *impl.propChanges;
  Result<> sent;
  {
    std::lock_guard lk(pc.mu);
    std::map<std::string, Variant> changed;
    std::vector<std::string> invalidated;
    for (const auto& item : pc.items) {
      // kEmitTrue properties go out with their value, kEmitInvalidates ones by name only, and
      // kEmitFalse ones not at all.
      switch (emitKindOf(*impl.staticInfo, item.name)) {
        case kEmitTrue: changed[item.name] = Variant{item.value}; break;
        case kEmitInvalidates: invalidated.push_back(item.name); break;
        default: break;
      }
    }
    // If nothing is left to announce, no signal is sent and sent stays the default success.
    if (!changed.empty() || !invalidated.empty())
      sent = sendPropertiesChanged(*service.Conn(), path, impl.interfaceName, changed, invalidated);
    pc.items.clear();
    pc.delayMode = false;
  }
  // Released after mu is dropped, keeping the lock order, and only once the queue is cleared and
  // delay mode is off.
  pc.modeMu.release();
  return sent;
}

}  // namespace

Result<> Service::EmitPropertyChanged(const std::shared_ptr<Implementer>& v, const std::string& name,
                                      const Value& value) {
  auto obj = v ? GetServerObject(v) : nullptr;
  auto impl = obj ? obj->getImplementer(v->GetInterfaceName()) : nullptr;
  if (!impl) return Fail("v is not exported");
  if (auto r = checkPropertyValue(*impl->staticInfo, name, value); !r) return r;
  return emitPropChanged(*impl, *this, obj->Path(), name, value);
}

std::function<Result<>()> Service::DelayEmitPropertyChanged(const std::shared_ptr<Implementer>& v) {
  auto obj = v ? GetServerObject(v) : nullptr;
  auto impl = obj ? obj->getImplementer(v->GetInterfaceName()) : nullptr;
  // Returns an empty function when v is not exported, and opens no window.
  if (!impl) return nullptr;
  delayEmitPropChanged(*impl);
  // A second call must not release the window a second time.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  // The closure holds impl, obj and the service by shared pointer so they live as long as it does;
  // exchange lets only the first call close the window.
  return [impl, obj, self = shared_from_this(), closed]() -> Result<> {
    if (closed->exchange(true)) return Fail("delay window already closed");
    return stopDelayEmitPropChanged(*impl, *self, obj->Path());
  };
}

Result<> Service::EmitPropertiesChanged(const std::shared_ptr<Implementer>& v,
                                        const std::map<std::string, Value>& propValMap,
                                        const std::vector<std::string>& invalidateProps) {
  auto obj = v ? GetServerObject(v) : nullptr;
  if (!obj) return Fail("v is not exported");
  // Unlike the single-property path, this one checks declarations only and sends at once, without
  // looking at the delay window or the emit kinds.
  auto st = getImplementerStatic(*v);
  if (!st) return Fail("v is not exported");
  std::map<std::string, Variant> changed;
  // All values are checked before anything is sent, so one bad entry means no signal.
  for (const auto& [name, value] : propValMap) {
    if (auto r = checkPropertyValue(*st, name, value); !r) return r;
    changed.emplace(name, Variant{value});
  }
  for (const auto& name : invalidateProps) {
    if (propValMap.contains(name)) return Fail("property appears in both propValMap and invalidateProps");
    if (!st->props.contains(name)) return Fail("property not found");
  }
  return sendPropertiesChanged(*Conn(), obj->Path(), v->GetInterfaceName(), changed, invalidateProps);
}

}  // namespace dbusutil

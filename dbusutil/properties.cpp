#include "dbusutil/properties.h"

#include "dbusutil/introspect.h"
#include "dbusutil/service.h"

namespace dbusutil {

namespace {
constexpr const char* kErrInterfaceNotFound = "org.freedesktop.DBus.Properties.Error.InterfaceNotFound";
constexpr const char* kErrPropertyNotFound = "org.freedesktop.DBus.Properties.Error.PropertyNotFound";
}  // namespace

PropStaticMap getFieldPropStaticMap(const TypeDescription&, Implementer&) { return {}; }

PropMap getFieldPropMap(ObjectImplementer&, const PropStaticMap&, Service&, const std::string&) { return {}; }

std::vector<IntrospectProperty> getPropsIntrospection(const PropStaticMap&) { return {}; }

std::tuple<Variant, BusError> ServerObject::propertiesGet(const CallerName&, const std::string& interface,
                                                          const std::string& name) {
  service_->DelayAutoQuit();
  auto impl = getImplementer(interface);
  if (!impl) return {Variant{}, DBusError{kErrInterfaceNotFound, {}}};
  if (!impl->props.contains(name)) return {Variant{}, DBusError{kErrPropertyNotFound, {}}};
  return {Variant{}, MakeBusError(kErrFailed, std::string("property can not be read"))};
}

std::tuple<std::map<std::string, Variant>, BusError> ServerObject::propertiesGetAll(const CallerName&,
                                                                                   const std::string& interface) {
  service_->DelayAutoQuit();
  auto impl = getImplementer(interface);
  if (!impl) return {std::map<std::string, Variant>{}, DBusError{kErrInterfaceNotFound, {}}};
  return {std::map<std::string, Variant>{}, std::nullopt};
}

BusError ServerObject::propertiesSet(const CallerName&, const std::string& interface, const std::string& name,
                                     const Variant&) {
  service_->DelayAutoQuit();
  auto impl = getImplementer(interface);
  if (!impl) return DBusError{kErrInterfaceNotFound, {}};
  if (!impl->props.contains(name)) return DBusError{kErrPropertyNotFound, {}};
  return MakeBusError(kErrFailed, std::string("property can not be written"));
}

}  // namespace dbusutil

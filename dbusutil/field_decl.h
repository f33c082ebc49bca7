// A top-level field of an exported record, as the property machinery sees
// it: name, public or not, its `prop` declaration text and typed access to
// its storage.
// Thread use: immutable after the type description is built.
#pragma once

#include <memory>
#include <string>

namespace dbusutil {

class FieldAccess;  // typed access to one field's storage (property machinery)

struct FieldDecl {
  std::string name;
  bool isPublic = true;
  std::string propTag;
  std::shared_ptr<const FieldAccess> access;
};

}  // namespace dbusutil

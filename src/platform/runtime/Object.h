#pragma once

namespace quorvel::platform {

/// The platform's root object class: host-visible classes and host callback classes derive from it.
class Object {
public:
    virtual ~Object() = default;
};

}  // namespace quorvel::platform

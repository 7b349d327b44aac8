// A reference to a platform object: a media track, a frame or buffer, a message loop. Copies refer
// to the same object, which lives as long as some reference does. Any thread may copy and drop
// references.
#ifndef PPAPI_CPP_RESOURCE_H_
#define PPAPI_CPP_RESOURCE_H_

#include <memory>

#include "ppapi/c/pp_resource.h"

namespace pp {

// What a resource stands for inside the platform. Each kind of platform object derives from it; a
// resource var carries one, so that a granted track can travel in a message.
class ResourceObject {
 public:
  ResourceObject();
  virtual ~ResourceObject();
  ResourceObject(const ResourceObject&) = delete;
  ResourceObject& operator=(const ResourceObject&) = delete;

  // Unique in the process, never 0.
  PP_Resource id() const { return id_; }

 private:
  const PP_Resource id_;
};

class Resource {
 public:
  // The null resource: refers to nothing.
  Resource();
  explicit Resource(std::shared_ptr<ResourceObject> object);
  Resource(const Resource& other);
  Resource& operator=(const Resource& other);
  virtual ~Resource();

  bool is_null() const { return object_ == nullptr; }
  // 0 for the null resource.
  PP_Resource pp_resource() const { return object_ ? object_->id() : 0; }

  // The object behind the reference (platform side), or null.
  const std::shared_ptr<ResourceObject>& object() const { return object_; }
  // The object as the kind `T`, or null when it is another kind or there is none.
  template <typename T>
  std::shared_ptr<T> object_as() const {
    return std::dynamic_pointer_cast<T>(object_);
  }

 private:
  std::shared_ptr<ResourceObject> object_;
};

}  // namespace pp

#endif  // PPAPI_CPP_RESOURCE_H_

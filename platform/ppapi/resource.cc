/*
 * Gives each ResourceObject a distinct numeric id when it is built; Resource handles hold the
 * object through a shared_ptr.
 */
#include "ppapi/cpp/resource.h"

#include <atomic>

namespace pp {
namespace {

PP_Resource NextResourceId() {
  // Ids start at 1, and the atomic counter keeps them distinct across threads.
  static std::atomic<PP_Resource> next{1};
  return next.fetch_add(1);
}

}  // namespace

ResourceObject::ResourceObject() : id_(NextResourceId()) {}
ResourceObject::~ResourceObject() = default;

Resource::Resource() = default;
Resource::Resource(std::shared_ptr<ResourceObject> object) : object_(std::move(object)) {}
Resource::Resource(const Resource& other) = default;
Resource& Resource::operator=(const Resource& other) = default;
Resource::~Resource() = default;

}  // namespace pp

#include "track_grants.h"

namespace embedder {

TrackGrants::TrackGrants() = default;
TrackGrants::~TrackGrants() = default;

bool TrackGrants::TakeOption(int argc, char** argv, int* index, std::string* error) { return false; }

std::string TrackGrants::Usage() const { return std::string(); }

bool TrackGrants::Start(std::string* error) { return true; }

pp::Var TrackGrants::Resolve(const std::string& name) const { return pp::Var(); }

std::string TrackGrants::ToJson(const pp::Resource& resource) const { return "null"; }

}  // namespace embedder

#pragma once

namespace corvane::setup {

// What init installs into the Flower environment, in this order. Flower is
// pinned to the release the node agents are verified against end to end.
inline constexpr const char* kFlowerRequirement = "flwr[simulation]==1.42.0";
inline constexpr const char* kRayRequirement = "ray";

}  // namespace corvane::setup

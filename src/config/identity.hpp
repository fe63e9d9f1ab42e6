// The product's identity, shared by AppConfig and by the launcher (which runs before AppConfig
// exists and must name the same single-instance objects).
#pragma once

namespace korvaset::config::identity {

inline constexpr const char* product_name = "Korvaset";
inline constexpr const char* identifier = "com.korvaset.masaustu";

}  // namespace korvaset::config::identity

// A relay that images are made through, as configured by the backend or a
// member. Thread-compatible value type.
#pragma once

#include <string>

namespace kelo {

// The model asked for when none is set.
inline constexpr const char* kDefaultModel = "gpt-image-2";

// One OpenAI-compatible image endpoint.
struct RelayConfig {
  std::string name;
  std::string baseUrl;
  std::string apiKey;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("baseUrl", s.baseUrl);
    f("apiKey", s.apiKey);
  }
};

}  // namespace kelo

// Credentials masked out of free texts before they are stored or reported:
// header lines of cookies and authorisation, and secret key-value pairs.
// Thread-safe: pure functions; the patterns are compiled once and read-only.
#pragma once

#include <string>
#include <string_view>

namespace kelo {

// Replaces Cookie / Set-Cookie / Authorization / Proxy-Authorization header
// lines with "<name>: [已隐藏]", then the values of secret pairs (token, keys,
// password, cookie, authorization, SPC_*) with "[已隐藏]". Headers run first so
// a whole Cookie line is masked before its pairs are looked at.
std::string maskSecrets(std::string_view text);
// The same masks, but a credential header line becomes "[已隐藏]" whole, name
// included: operation reports keep no trace of which header leaked.
std::string maskSecretsWholeHeaders(std::string_view text);
// The user name and password of every URL in the text become "***"
// ("http://***@127.0.0.1:7890"): proxy texts carry them, logs must not.
std::string maskUrlCredentials(std::string_view text);

}  // namespace kelo

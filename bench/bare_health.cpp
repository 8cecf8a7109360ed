// A bare handler on our own HTTP server that answers {"ok":true} like the
// health route, with none of the product library behind it: the reference
// that bench/claim_load.sh measures the real health route beside.
//   kelo-bare-health --port P
#include <cstdio>
#include <cstring>
#include <string>

#include "back/frame/api.h"
#include "common/http/server.h"

int main(int argc, char** argv) {
  std::string port;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--port") == 0) port = argv[i + 1];
  if (port.empty()) {
    std::fprintf(stderr, "usage: kelo-bare-health --port P\n");
    return 2;
  }
  kelo::http::HttpServer server(
      [](kelo::http::Request&, kelo::http::ResponseWriter& w) { kelo::writeJSON(w, 200, kelo::OkBody{}); });
  if (kelo::Status st = server.listen("127.0.0.1:" + port); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  kelo::Status st = server.serve();
  return st.ok() ? 0 : 1;
}

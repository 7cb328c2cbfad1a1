#include <cstdio>
#include <cstring>

#include "k8s_app/run_app.hpp"
#include "platform/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("orvu-k8s %.*s\n", static_cast<int>(platform::kVersion.size()), platform::kVersion.data());
      return 0;
    }
  }
  return k8s_app::run_app(argc, argv);
}

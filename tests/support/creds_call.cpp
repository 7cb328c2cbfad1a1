// creds-call read|write|remove SERVICE ACCOUNT: one call into the credential
// store in a process of its own, for the tests that need a store environment
// of their own (no session bus, a stopped keyring); the store's connection is
// made once per process. `write` takes the secret from standard input.
// Prints "found <secret>", "none", "ok" or "error <store text>".
#include <iostream>
#include <iterator>
#include <string>

#include "platform/creds/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: creds-call read|write|remove SERVICE ACCOUNT\n";
    return 2;
  }
  std::string op = argv[1];
  auto e = platform::creds::entry(argv[2], argv[3]);
  if (!e) {
    std::cout << "no entry possible\n";
    return 0;
  }
  auto report = [](const platform::Error& err) { std::cout << "error " << platform::creds::store_text(err) << "\n"; };
  if (op == "read") {
    auto r = platform::creds::read(*e);
    if (!r)
      report(r.error());
    else if (!*r)
      std::cout << "none\n";
    else
      std::cout << "found " << (*r)->view() << "\n";
  } else if (op == "write" || op == "remove") {
    std::string secret{std::istreambuf_iterator<char>(std::cin), {}};
    auto r = op == "write" ? platform::creds::write(*e, secret) : platform::creds::remove(*e);
    if (!r)
      report(r.error());
    else
      std::cout << "ok\n";
  } else {
    std::cerr << "unknown operation " << op << "\n";
    return 2;
  }
  return 0;
}

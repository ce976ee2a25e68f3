#pragma once

#include <string>

// The server a measured run cleans, on 127.0.0.1: a port (Dovecot's, or the proxy's in front of
// it) and the account's credentials.
struct TBenchTarget {
  int Port = 0;
  std::string User, Password;
};

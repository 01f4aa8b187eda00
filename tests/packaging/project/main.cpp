#include <kelvane/Kelvane.h>

#include <iostream>

int main() {
  bool ok = kelvane::KelvaneTag::isValidName("purchase") && !kelvane::KelvaneTag::isValidName("no");
  std::cout << "tag name rule: " << (ok ? "ok" : "broken") << std::endl;
  return ok ? 0 : 1;
}

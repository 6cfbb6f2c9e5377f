#include <cstdio>

int main() {
  std::fputs("vesk-store: not built yet\n", stderr);
  return 1;
}

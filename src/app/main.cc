#include <cstdio>

int main() {
  std::fputs("veskfs: not built yet\n", stderr);
  return 1;
}

#include <cstdio>

int main() {
  std::fputs("[orrelwick-host] start-up is not built yet\n", stderr);
  return 2;
}

#include <cstdio>
int main() { std::fputs("zarvin-tsgen: not built yet\n", stderr); return 2; }

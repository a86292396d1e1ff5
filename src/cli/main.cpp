#include <cstdio>

int main() {
    std::puts("ostrand");
    return 0;
}
